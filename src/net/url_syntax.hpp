// Pieces of the URL standard's host syntax shared by the program's own URL readers (the probes' parser
// and the window's address check): percent-decoding, forbidden code points and IPv4 hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::net::url_syntax {

bool is_hex_digit(char c);
// The value of a hex digit (0-15); only for characters is_hex_digit accepts.
int hex_digit_value(char c);

// "%" followed by two hex digits is that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// Characters a host may not contain, and (a superset) those a domain may not contain.
bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

// True when the domain's last label (a single trailing empty label aside) is a number: decimal digits, or
// "0x" and hex digits. Such a domain must then be a valid IPv4 address.
bool ends_in_a_number(std::string_view domain);

// The IPv4 parser: one to four dot-separated parts (a trailing dot allowed), each decimal, "0x" hexadecimal
// or leading-zero octal, the last filling the remaining bytes. The address in dotted decimal; none when the
// text is not a valid address.
std::optional<std::string> parse_ipv4(std::string_view host);

}  // namespace tessaro::net::url_syntax
