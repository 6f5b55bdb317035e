#pragma once

#include "platform/CodePage.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kx {

struct QuestionRecord;

// The headless station's lines, one per question: "<time> <question> <what became of it>".

// Appends a fixed field up to its first NUL, in UTF-8, its control characters shown as '.' so that a
// question stays one line, into `out` (its memory kept). Any thread.
template<std::size_t N> void AppendMockFieldText(std::string& out, const char (&field)[N])
{
    const std::size_t from = out.size();
    AppendGbkAsUtf8(std::string_view(field, strnlen(field, N)), out);
    for (std::size_t i = from; i < out.size(); ++i)
        if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7f)
            out[i] = '.';
}
// "client=127.0.0.1 socket=7 id=0x00001234 tag="demo" type=1(选项)", into `out` (its memory kept, so
// that describing takes none once it has grown). Any thread.
void DescribeMockQuestion(const QuestionRecord& question, std::string& out);
std::string DescribeMockQuestion(const QuestionRecord& question);
// Writes "<local time with ms> <description> <outcome's parts>" and a line end, piece by piece so
// that no line is put together in memory of its own. Nothing without a file. Its writer's thread.
void WriteMockLine(std::FILE* lines, std::string_view description, std::initializer_list<std::string_view> outcome);

} // namespace kx
