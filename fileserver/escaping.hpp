#pragma once
// The two escapings that replies use: the escaped form of a path, and HTML text escaping.

#include <string>
#include <string_view>

namespace cobaltine::fileserver {

// Keeps ASCII letters, digits and - . _ ~ $ & + , / : ; = @; writes every other byte as "%"
// and two upper-case hex digits.
void appendEscapedPath(std::string& out, std::string_view path);

// & < > " ' become &amp; &lt; &gt; &#34; &#39;; every other byte is copied.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace cobaltine::fileserver
