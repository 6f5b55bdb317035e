#pragma once

#include "platform/CodePage.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace kx {

struct QuestionRecord;

// The headless station's lines, one per question: "<time> <question> <what became of it>".

// The text with its control characters shown as '.', so that a question stays one line. Any thread.
std::string MockLineText(std::string text);
// A fixed field up to its first NUL, in UTF-8, as MockLineText shows it. Any thread.
template<std::size_t N> std::string MockFieldText(const char (&field)[N])
{
    return MockLineText(GbkFieldToUtf8(field));
}
// "client=127.0.0.1 socket=7 id=0x00001234 tag="demo" type=1(选项)". Any thread.
std::string DescribeMockQuestion(const QuestionRecord& question);
// Writes "<local time with ms> <description> <outcome>" and a line end, at once. Nothing without a
// file. Its writer's thread.
void WriteMockLine(std::FILE* lines, const std::string& description, const std::string& outcome);

} // namespace kx
