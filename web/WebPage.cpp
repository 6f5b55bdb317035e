#include "web/WebPage.h"

#include <QFile>
#include <QString>
#include <cctype>
#include <cstdlib>

namespace kx {

namespace {

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The weight of one language range ("en-GB;q=0.8"): 1 without q, 0 for a q that does not read.
double Weight(std::string_view parameters)
{
    const std::size_t q = parameters.find("q=");
    if (q == std::string_view::npos)
        return 1.0;
    const std::string value(Trim(parameters.substr(q + 2)));
    char* end = nullptr;
    const double weight = std::strtod(value.c_str(), &end);
    return end == value.c_str() || weight < 0 || weight > 1 ? 0.0 : weight;
}

} // namespace

std::string PageLanguage(std::string_view acceptLanguage)
{
    double best = 0;
    std::string chosen;
    std::size_t at = 0;
    // Bounded by the header's own bound; each range is looked at once.
    while (at <= acceptLanguage.size()) {
        std::size_t end = acceptLanguage.find(',', at);
        if (end == std::string_view::npos)
            end = acceptLanguage.size();
        const std::string_view range = Trim(acceptLanguage.substr(at, end - at));
        at = end + 1;
        const std::size_t semicolon = range.find(';');
        const std::string_view tag = Trim(range.substr(0, semicolon));
        const double weight = semicolon == std::string_view::npos ? 1.0 : Weight(range.substr(semicolon + 1));
        if (!tag.empty() && weight > best) {
            best = weight;
            chosen.assign(tag.substr(0, 2));
        }
    }
    for (char& c : chosen)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return chosen == "en" ? "en" : "zh";
}

PageFile FindPageFile(std::string_view path, std::string_view language)
{
    struct Entry {
        std::string_view path;
        const char* resource;
        const char* contentType;
    };
    static constexpr Entry kFiles[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", ":/web/app.css", "text/css; charset=utf-8"},
        {"/placement.js", ":/web/placement.js", "text/javascript; charset=utf-8"},
    };
    PageFile file;
    for (const Entry& entry : kFiles) {
        if (entry.path != path)
            continue;
        QFile resource(QString::fromLatin1(entry.resource));
        if (!resource.open(QIODevice::ReadOnly))
            return file;
        file.found = true;
        file.contentType = entry.contentType;
        file.body = resource.readAll().toStdString();
        if (path == "/") {
            const std::string marker = "%LANG%";
            const std::size_t at = file.body.find(marker);
            if (at != std::string::npos)
                file.body.replace(at, marker.size(), language == "en" ? "en" : "zh-CN");
        }
        return file;
    }
    return file;
}

} // namespace kx
