/*
 * Builds the HTML page shown at the end of a sign-in, for success and for cancellation. The
 * templates are split into literal and placeholder parts at start-up; rendering walks the parts
 * and asks a callback for each placeholder's text. Link and script are rendered from small
 * templates of their own and enter the page as finished markup, so a value is escaped where it
 * enters a template and not on the assembled result.
 */
#include "session/callback_page.h"

#include <string_view>
#include <vector>

namespace vorn::session {
namespace {

constexpr std::string_view kPageTemplate = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} · vorn</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#fff;color:#111827;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{max-width:420px;margin:24px;padding:40px 32px;border:1px solid #e5e7eb;border-radius:16px;box-shadow:0 10px 30px rgba(17,24,39,.06);text-align:center}
.logo{font-size:40px;font-weight:800;letter-spacing:-.03em;margin-bottom:24px}
h1{font-size:22px;margin:0 0 12px}
p{margin:0 0 8px;line-height:1.5}
.en{font-size:13px;color:#6b7280;margin-bottom:28px}
.button{display:inline-block;padding:10px 22px;border-radius:10px;background:#111827;color:#fff;text-decoration:none;font-weight:600}
.button:hover{background:#374151}
</style>
</head>
<body>
<main class="card">
<div class="logo">vorn</div>
<h1>{{title}}</h1>
<p>{{text}}</p>
<p class="en">{{text_en}}</p>
{{link}}
</main>
{{script}}
</body>
</html>
)";

constexpr std::string_view kLinkTemplate =
    R"(<a class="button" href="{{href}}">Открыть кабинет</a>)";
// The address lands inside a JavaScript string, where HTML entities are not decoded, so this
// placeholder needs EscapeJSString and not EscapeHTML.
constexpr std::string_view kScriptTemplate =
    R"(<script>window.addEventListener("load",function(){setTimeout(function(){window.location.href="{{js}}";},3000);});</script>)";

// A template split at its "{{name}}" placeholders once, when the program starts.
class Template {
 public:
  // Parts alternate between literal and placeholder and end in a literal, which may be empty:
  // "a{{x}}b" becomes "a", placeholder "x", "b". Each "{{" must have its "}}" after it; single
  // braces, as in the CSS, stay literal.
  explicit Template(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
      std::size_t open = text.find("{{", pos);
      if (open == std::string_view::npos) break;
      std::size_t close = text.find("}}", open);
      parts_.push_back({std::string(text.substr(pos, open - pos)), false});
      parts_.push_back({std::string(text.substr(open + 2, close - open - 2)), true});
      pos = close + 2;
    }
    parts_.push_back({std::string(text.substr(pos)), false});
  }

  // `value` gives the already escaped text of a placeholder.
  template <class Fn>
  std::string Render(Fn value) const {
    std::string out;
    // `value` is called once per occurrence, so the page's title is asked for twice. Its result is
    // appended without another scan, so braces inside a value are not taken for a placeholder.
    for (const auto& part : parts_) out += part.placeholder ? value(part.text) : part.text;
    return out;
  }

 private:
  struct Part {
    std::string text;
    bool placeholder;
  };
  std::vector<Part> parts_;
};

const Template kPage(kPageTemplate);
const Template kLink(kLinkTemplate);
const Template kScript(kScriptTemplate);

// Works in one pass, so the "&" of an entity just written is not escaped again: "a<b&c" gives
// "a&lt;b&amp;c". Both kinds of quote are covered, which lets the result stand in a quoted
// attribute as well as in text.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text of a JavaScript string literal in double quotes that cannot end the
// literal or the surrounding script element.
std::string EscapeJSString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside a literal in older engines.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Only a web address may become a link target or a redirect: anything else
// ("javascript:", "data:", ...) would run in the page.
bool IsWebAddress(std::string_view url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

}  // namespace

callbackPageData ConfirmedPage(std::string portalURL) {
  return {std::move(portalURL), "Вход подтверждён",
          "Вернитесь в приложение, это окно можно закрыть.",
          "Login confirmed. Return to the app, you can close this window."};
}

callbackPageData CancelledPage(std::string portalURL) {
  return {std::move(portalURL), "Вход отменён", "Это окно можно закрыть.",
          "Login cancelled, you can close this window."};
}

std::string RenderCallbackPage(const callbackPageData& data) {
  // Decided once for both uses, so the link and the redirect appear together or not at all.
  const bool web = IsWebAddress(data.PortalURL);
  return kPage.Render([&](const std::string& name) -> std::string {
    if (name == "title") return EscapeHTML(data.Title);
    if (name == "text") return EscapeHTML(data.Text);
    if (name == "text_en") return EscapeHTML(data.TextEn);
    if (name == "link") {
      if (!web) return "";
      // The link template has a single placeholder, so the name is ignored. The result is markup
      // and goes into the page without further escaping.
      return kLink.Render([&](const std::string&) { return EscapeHTML(data.PortalURL); });
    }
    if (name == "script") {
      if (!web) return "";
      return kScript.Render([&](const std::string&) { return EscapeJSString(data.PortalURL); });
    }
    return "";
  });
}

}  // namespace vorn::session
