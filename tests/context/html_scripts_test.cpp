#include <gtest/gtest.h>

#include "html_scripts.hpp"

using tessaro::gen::inline_scripts;

TEST(InlineScriptsTest, FindsExactlyTheScriptsABrowserWouldHash) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"none", "<html><body>hi</body></html>", {}},
      {"external only", R"(<script type="module" src="/a.js"></script>)", {}},
      {"plain", "<script>a()</script>", {"a()"}},
      {"upper case and attributes", R"(<SCRIPT type="importmap" >{"x":1}</SCRIPT >)", {R"({"x":1})"}},
      {"data-src is not src", R"(<script data-src="/a.js">b()</script>)", {"b()"}},
      {"src without quotes", "<script src=/a.js></script><script>c()</script>", {"c()"}},
      {"'>' inside a quoted attribute", R"(<script nonce="a>b">d()</script>)", {"d()"}},
      {"commented out", "<!-- <script>e()</script> --><script>f()</script>", {"f()"}},
      {"line breaks normalised", "<script>\r\ng()\rh()\n</script>", {"\ng()\nh()\n"}},
      {"ends only at </script", "<script>x = '</scripts>';</script>", {"x = '</scripts>';"}},
      {"not a script tag", "<scripture>no</scripture>", {}},
      {"empty", "<script></script>", {""}},
      {"unterminated element runs to the end", "<script>tail()", {"tail()"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.name;
}
