// Pieces of the URL standard's host syntax shared by the program's own URL readers (the probes' parser
// and the window's address check, and the encoders of addresses): percent-encoding and -decoding, forbidden
// code points, the port of an authority and IPv4 hosts.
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
// Appends `text` with every byte for which `needs_encoding` holds written as "%XX" (upper-case hex digits).
void append_percent_encoded(std::string& out, std::string_view text, bool (*needs_encoding)(unsigned char));

// Characters a host may not contain, and (a superset) those a domain may not contain.
bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

// True when the domain's last label (a single trailing empty label aside) is a number: decimal digits, or
// "0x" and hex digits. Such a domain must then be a valid IPv4 address.
bool ends_in_a_number(std::string_view domain);

// Where the port of "host:port" starts: the first ':' outside brackets (an IPv6 host has colons of its
// own); npos when there is no port.
std::size_t port_colon(std::string_view host_and_port);

// The IPv4 parser: one to four dot-separated parts (a trailing dot allowed), each decimal, "0x" hexadecimal
// or leading-zero octal, the last filling the remaining bytes. The address in dotted decimal; none when the
// text is not a valid address.
std::optional<std::string> parse_ipv4(std::string_view host);

}  // namespace tessaro::net::url_syntax
