#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace kx {

struct QuestionRecord;

// The headless station's lines, one per question: "<time> <question> <what became of it>".

// Up to the first NUL of a fixed field, in UTF-8, control characters shown as '.' so that a
// question stays one line. Any thread.
std::string MockFieldText(const char* field, std::size_t size);
// "client=127.0.0.1 socket=7 id=0x00001234 tag="demo" type=1(选项)". Any thread.
std::string DescribeMockQuestion(const QuestionRecord& question);
// Writes "<local time with ms> <description> <outcome>" and a line end, at once. Nothing without a
// file. Its writer's thread.
void WriteMockLine(std::FILE* lines, const std::string& description, const std::string& outcome);

} // namespace kx
