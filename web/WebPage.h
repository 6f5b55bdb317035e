#pragma once

#include <string>
#include <string_view>

namespace kx {

// The answering page's own files, served from the program's resources (no file from elsewhere at
// run time).
struct PageFile {
    bool found = false;
    std::string contentType;
    std::string body;
};

// The file at a request path ("/", "/app.js", "/app.css"); the page itself carries the language its
// captions start in ("zh" or "en"). Owner thread (reads Qt resources).
PageFile FindPageFile(std::string_view path, std::string_view language);

// "en" when the browser's most wanted language (Accept-Language, by its q weights; the first of
// equals) is English, else "zh": the console's language. Any thread.
std::string PageLanguage(std::string_view acceptLanguage);

} // namespace kx
