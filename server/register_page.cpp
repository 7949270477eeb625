/*
 * Builds the registration pages by joining a shared head with inline styles, a page-specific body,
 * and a shared tail, so no page loads outside resources. Each piece of caller text, the error
 * message or the username, passes through HtmlEscape before it is inserted.
 */
#include "server/register_page.h"

namespace quenby::server {
namespace {

// Opens the document and the main element; kTail closes both, so every page is kHead, then a body,
// then kTail.
constexpr std::string_view kHead = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>注册账号</title>
<style>
body{font-family:system-ui,-apple-system,"PingFang SC","Noto Sans CJK SC",sans-serif;background:#f4f5f7;color:#1f2328;margin:0}
main{max-width:22rem;margin:4rem auto;background:#fff;padding:2rem;border-radius:.75rem;box-shadow:0 1px 4px rgba(0,0,0,.08)}
h1{font-size:1.4rem;margin:0 0 1rem}
label{display:block;margin:1rem 0 .3rem}
input{box-sizing:border-box;width:100%;padding:.55rem;font-size:1rem;border:1px solid #c9ccd1;border-radius:.4rem}
button{margin-top:1.4rem;width:100%;padding:.65rem;font-size:1rem;border:0;border-radius:.4rem;background:#2563eb;color:#fff;cursor:pointer}
.msg{padding:.6rem .8rem;border-radius:.4rem;background:#fdecec;color:#a4161a}
.ok{background:#e8f6ee;color:#17663a}
p.hint{color:#57606a;font-size:.9rem}
</style>
</head>
<body>
<main>
)html";

constexpr std::string_view kTail = "</main>\n</body>\n</html>\n";

}  // namespace

// Reserves only the input size, a lower bound, since each escaped character grows; for example a<b
// becomes a&lt;b. Both quote kinds are escaped, so the result also fits inside a quoted attribute
// value.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RegisterPage(std::string_view message) {
  std::string page(kHead);
  page += "<h1>注册账号</h1>\n";
  // An empty message adds no paragraph at all, so a first visit shows only the form.
  if (!message.empty()) page += "<p class=\"msg\">" + HtmlEscape(message) + "</p>\n";
  // An empty action posts the form back to the URL the page was served from.
  page += R"html(<form method="post" action="">
<label for="username">用户名</label>
<input id="username" name="username" maxlength="64" required autocomplete="username">
<label for="password">密码</label>
<input id="password" name="password" type="password" required autocomplete="new-password">
<button type="submit">注册</button>
</form>
<p class="hint">注册后，在设备的管理面板里用这个用户名和密码登录。</p>
)html";
  page += kTail;
  return page;
}

std::string RegisteredPage(std::string_view username) {
  std::string page(kHead);
  // The extra ok class turns the msg box green; the username is escaped like any other text.
  page += "<h1>注册成功</h1>\n<p class=\"msg ok\">账号 <b>" + HtmlEscape(username) +
          "</b> 已创建。</p>\n<p class=\"hint\">现在可以在设备的管理面板里用这个账号登录了。</p>\n";
  page += kTail;
  return page;
}

}  // namespace quenby::server
