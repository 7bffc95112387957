// The page the browser shows after the redirect to the loopback address: no script, no outside resource.
#include <fmt/format.h>

#include "sso/callback.hpp"

namespace tessaro::sso {
namespace {

// The views point at string literals, which live as long as the program, so the struct can be
// returned by value; a view of a string built at run time would dangle. page_body() inserts the
// texts into the HTML without escaping, so they must hold no raw markup characters.
struct PageTexts {
  // texts() fills these by position and they share one type, so two swapped strings would still
  // compile.
  std::string_view zh_title, en_title, zh_message, en_message, icon, icon_color;
};

PageTexts texts(CallbackPage page) {
  switch (page) {
    case CallbackPage::Received:
      // Sent before await_callback() returns the code, so the wording claims receipt only, not a
      // finished sign-in.
      return {"授权信息已接收",
              "Authorization received",
              "正在完成登录，请返回 Tessaro。",
              "Return to Tessaro while we finish signing you in.",
              "\u2713",
              "#34d399"};
    // Reached only after the state matched, hence sent with "200 OK" and not as an error.
    case CallbackPage::Cancelled:
      return {"已取消登录",
              "Sign-in cancelled",
              "你已拒绝本次授权，Tessaro 不会建立登录会话。",
              "Authorization was denied. No Tessaro session was created.",
              "\u00d7",
              "#a9a6c8"};
    // Leaves the switch for the return below, which also catches a value outside the enum, so
    // every path returns texts. Without a default label, compilers that warn about unhandled
    // enumerators can point out a new page here.
    case CallbackPage::Unverified: break;
  }
  // Serves both the 400 and the 405 answer, so it names no particular cause.
  return {"无法验证授权回调",
          "Callback could not be verified",
          "请返回 Tessaro，重新发起登录。",
          "Return to Tessaro and start the sign-in again.",
          "!",
          "#fb7185"};
}

// NOTE: braces of the style sheet are doubled for fmt; the two fields are the icon colour placeholders.
constexpr std::string_view kStyle = R"CSS(
*{{box-sizing:border-box}}
html,body{{margin:0;min-height:100%}}
body{{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:32px;overflow:hidden;
color:#f5f3ff;font-family:Inter,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif;
background:radial-gradient(circle at 12% 8%,rgba(168,85,247,.28),transparent 42%),
radial-gradient(circle at 88% 12%,rgba(34,211,238,.18),transparent 40%),
radial-gradient(circle at 50% 100%,rgba(244,114,182,.14),transparent 45%),#05010f}}
.aurora{{position:fixed;inset:0;pointer-events:none;z-index:0}}
.aurora span{{position:absolute;width:48vw;height:48vw;min-width:420px;min-height:420px;border-radius:50%;
filter:blur(70px);opacity:.65;mix-blend-mode:screen;animation:drift 18s ease-in-out infinite alternate}}
.aurora span:nth-child(1){{top:-18%;left:-12%;background:rgba(124,58,237,.55)}}
.aurora span:nth-child(2){{top:-10%;right:-16%;background:rgba(34,211,238,.35);animation-duration:22s;animation-delay:-6s}}
.aurora span:nth-child(3){{bottom:-24%;left:24%;background:rgba(244,114,182,.3);animation-duration:25s;animation-delay:-12s}}
@keyframes drift{{from{{transform:translate3d(-4%,-3%,0) scale(1)}}to{{transform:translate3d(5%,4%,0) scale(1.08)}}}}
.card{{position:relative;z-index:1;width:100%;max-width:480px;padding:40px;border-radius:24px;text-align:center;
border:1px solid rgba(255,255,255,.12);background:rgba(16,10,34,.76);backdrop-filter:blur(24px);
-webkit-backdrop-filter:blur(24px);box-shadow:0 24px 80px rgba(124,58,237,.35),0 0 0 1px rgba(168,85,247,.08)}}
.brand{{display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:28px}}
.logo{{width:34px;height:34px;color:#c4b5fd;filter:drop-shadow(0 0 10px rgba(168,85,247,.6))}}
.brand-name{{font-size:18px;font-weight:600;letter-spacing:.2px}}
.brand-name span{{opacity:.55}}
.icon{{width:64px;height:64px;margin:0 auto 20px;border-radius:50%;display:flex;align-items:center;
justify-content:center;background:rgba(255,255,255,.06);border:1px solid rgba(255,255,255,.12);
font-size:34px;line-height:1;color:{0}}}
h1{{margin:0;font-size:25px;font-weight:650}}
.english-title{{margin:6px 0 0;font-size:14px;color:#a9a6c8}}
.message{{margin:18px 0 0;font-size:15px;line-height:1.6;color:#d8d5e8}}
.english-message{{margin:4px 0 0;font-size:12px;line-height:1.5;color:#8f8ba9}}
.close-button{{display:inline-flex;align-items:center;justify-content:center;gap:8px;min-width:152px;
margin-top:28px;padding:12px 20px;border-radius:12px;color:#fff;text-decoration:none;font-size:14px;font-weight:600;
background:linear-gradient(115deg,#7c3aed,#2563eb);box-shadow:0 10px 30px rgba(79,70,229,.35);
transition:transform .15s ease,box-shadow .15s ease}}
.close-button:hover{{transform:translateY(-1px);box-shadow:0 14px 34px rgba(79,70,229,.45)}}
.close-button:focus-visible{{outline:2px solid #22d3ee;outline-offset:3px}}
.close-button svg{{width:16px;height:16px}}
.hint{{margin:28px 0 0;padding-top:18px;border-top:1px solid rgba(255,255,255,.08);font-size:12px;
line-height:1.6;color:#8f8ba9}}
@media (max-width:520px){{body{{padding:20px}}.card{{padding:32px 24px}}}}
@media (prefers-reduced-motion:reduce){{.aurora span{{animation:none}}.close-button{{transition:none}}}}
)CSS";

// Our own mark: a quill over a stored-data ring, drawn in the current text colour.
constexpr std::string_view kLogo =
    R"SVG(<svg class="logo" viewBox="0 0 34 34" fill="none" stroke="currentColor" stroke-width="1.8" )SVG"
    R"SVG(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">)SVG"
    R"SVG(<circle cx="17" cy="17" r="14" opacity=".45"/>)SVG"
    R"SVG(<path d="M24.5 8.5c-6.2.6-11 5.1-12.6 11.7l-1.4 5.3"/>)SVG"
    R"SVG(<path d="M24.5 8.5c.4 5.6-3.2 10.4-9 12.2"/>)SVG"
    R"SVG(<path d="M14.2 16.4l4.1 1.3M12.9 20.3l3.2 1"/>)SVG"
    R"SVG(<path d="M9 26.5h9" opacity=".7"/></svg>)SVG";

// Carries no size or colour of its own: the style sheet's close-button rules make it 16px wide and
// high, and currentColor takes the button's white.
constexpr std::string_view kReturnIcon =
    R"SVG(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" )SVG"
    R"SVG(stroke-linejoin="round" aria-hidden="true"><path d="M14 4h6v6"/><path d="M20 4l-9 9"/>)SVG"
    R"SVG(<path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/></svg>)SVG";

// Appends the document from top to bottom; elements opened in one statement are closed in a later
// one, so the order of the appends is the structure of the page. Apart from fixed text, only the
// chosen texts and the scheme go in.
std::string page_body(CallbackPage page, std::string_view desktop_scheme) {
  auto t = texts(page);
  std::string html;
  // A size guess that spares repeated reallocation, not a limit; a longer page still grows the
  // string.
  html.reserve(9000);
  html += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // This page's own address holds the code and the state in its query, so the browser is told not
  // to pass it on as a referrer.
  html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  html += fmt::format("<title>{} · Quillmere.Tessaro</title>\n", t.zh_title);
  html += "<style>";
  // fmt::runtime puts off the format check until the call, so an undoubled brace in the style
  // sheet would throw here instead of failing the build. For the Received page, "color:{0}}}"
  // comes out as "color:#34d399}".
  html += fmt::format(fmt::runtime(kStyle), t.icon_color);
  html += "</style>\n</head>\n<body>\n";
  // The style sheet places and colours exactly three spans by their position; they are decoration,
  // hidden from screen readers.
  html += "<div class=\"aurora\" aria-hidden=\"true\"><span></span><span></span><span></span></div>\n";
  html += "<main class=\"card\">\n";
  html += "<div class=\"brand\">";
  html += kLogo;
  html += "<div class=\"brand-name\">Quillmere<span>.Tessaro</span></div></div>\n";
  html += fmt::format("<div class=\"icon\">{}</div>\n", t.icon);
  html += fmt::format("<h1>{}</h1>\n", t.zh_title);
  html += fmt::format("<p class=\"english-title\">{}</p>\n", t.en_title);
  html += fmt::format("<p class=\"message\">{}</p>\n", t.zh_message);
  html += fmt::format("<p class=\"english-message\">{}</p>\n", t.en_message);
  // The scheme enters the attribute unescaped, so this relies on the caller having checked it
  // against the scheme rule.
  html += fmt::format("<a class=\"close-button\" id=\"return-app\" href=\"{}://open\">", desktop_scheme);
  html += kReturnIcon;
  html += "<span>返回云盘应用 · Return to Tessaro</span></a>\n";
  // The same hint closes all three pages, so its wording has to fit success, refusal and failure
  // alike.
  html +=
      "<p class=\"hint\">授权流程已结束，可以安全关闭当前标签页（浏览器不允许网页自动关闭）。<br>"
      "The authorization flow has finished. It is safe to close this tab manually.</p>\n";
  html += "</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace

std::string callback_response(std::string_view status, CallbackPage page, std::string_view desktop_scheme) {
  // Built first because the header needs its length. size() counts bytes, as Content-Length
  // requires: in UTF-8 the two characters "返回" count as 6.
  auto body = page_body(page, desktop_scheme);
  // The body is an argument, not part of the format string, so the braces of its style sheet are
  // not parsed again. The listener keeps the socket open after the answer despite "Connection:
  // close", so Content-Length is what tells the browser where the page ends.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

}  // namespace tessaro::sso
