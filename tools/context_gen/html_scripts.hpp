// The inline scripts of an HTML page, as a browser hashes them for the policy's script directive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::gen {

// The text of every <script> element without a src attribute, in document order, with line breaks
// normalised as the HTML parser does (CR LF and CR become LF). Scripts inside comments are not scripts.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace tessaro::gen
