// The operators file: its format read and written whole, mode 0600, a link never followed, and the
// --operator commands on it (in-process with a real terminal, and through the station's binary
// without a display).
#include "web/OperatorFile.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempFolder.h"
#include "web/OperatorCommand.h"
#include "web/PasswordHash.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kx {
namespace {

using test::CTempFolder;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A FILE holding text, for standard input.
struct InputFile {
    explicit InputFile(const std::string& text)
        : file(std::tmpfile())
    {
        std::fputs(text.c_str(), file);
        std::rewind(file);
    }
    ~InputFile() { std::fclose(file); }
    std::FILE* file;
};

// Runs a command line ("add alice --password-stdin") on folder; out and err captured.
struct CommandRun {
    int code = -1;
    std::string out;
    std::string err;
};

CommandRun RunCommand(const std::string& folder, std::vector<std::string> words, const std::string& input = "")
{
    words.insert(words.begin(), {"kx_faq_server", "--operator"});
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    InputFile in(input);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CommandRun run;
    run.code = RunOperatorCommand(static_cast<int>(argv.size()), argv.data(), folder + "/", in.file, out, err);
    for (auto [file, text] : {std::pair {out, &run.out}, std::pair {err, &run.err}}) {
        std::rewind(file);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text->append(buffer, n);
        std::fclose(file);
    }
    return run;
}

TEST(OperatorFileTest, AddListRemoveKeepTheDocumentedFormatWithMode0600)
{
    CTempFolder folder;
    EXPECT_EQ(RunCommand(folder.Path(), {"add", "alice", "--password-stdin"}, "correct horse\n").code, kOperatorOk);
    EXPECT_EQ(RunCommand(folder.Path(), {"add", "--password-stdin", "bob.b-2"}, "battery staple").code, kOperatorOk);
    const CommandRun list = RunCommand(folder.Path(), {"list"});
    EXPECT_EQ(list.code, kOperatorOk);
    EXPECT_EQ(list.out, "alice\nbob.b-2\n");

    const std::string path = folder.File("operators.txt");
    struct stat info { };
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = ReadText(path);
    EXPECT_EQ(text.rfind("kx_faq_server operators 1\nalice\t$argon2id$v=19$", 0), 0u) << text;

    std::vector<OperatorAccount> accounts;
    std::string problem;
    ASSERT_EQ(COperatorFile(folder.Path() + "/").Read(accounts, problem), COperatorFile::Status::Ok) << problem;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_TRUE(VerifyPassword(accounts[0].hash, "correct horse"));
    EXPECT_FALSE(VerifyPassword(accounts[0].hash, "correct horsE"));
    EXPECT_TRUE(VerifyPassword(accounts[1].hash, "battery staple"));
    EXPECT_NE(accounts[0].hash.find("$m=65536,t=2,p=1$"), std::string::npos) << accounts[0].hash;

    EXPECT_EQ(RunCommand(folder.Path(), {"remove", "alice"}).code, kOperatorOk);
    EXPECT_EQ(RunCommand(folder.Path(), {"list"}).out, "bob.b-2\n");
    // Nothing but the file is left: the fresh copy replaced it.
    EXPECT_EQ(access(folder.File("operators.txt.tmp").c_str(), F_OK), -1);
}

struct Refusal {
    const char* name;
    std::vector<std::string> words;
    std::string input;
    int code;
};

class OperatorCommandRefusalTest : public testing::TestWithParam<Refusal> { };

TEST_P(OperatorCommandRefusalTest, RefusesAndLeavesTheFileAsItWas)
{
    CTempFolder folder;
    ASSERT_EQ(RunCommand(folder.Path(), {"add", "alice", "--password-stdin"}, "correct horse\n").code, kOperatorOk);
    const std::string before = ReadText(folder.File("operators.txt"));
    const CommandRun run = RunCommand(folder.Path(), GetParam().words, GetParam().input);
    EXPECT_EQ(run.code, GetParam().code) << run.err;
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(ReadText(folder.File("operators.txt")), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorCommandRefusalTest,
    testing::Values(Refusal {"NoVerb", {}, "", kOperatorBadArguments},
        Refusal {"UnknownVerb", {"rename", "alice"}, "", kOperatorBadArguments},
        Refusal {"AddWithoutName", {"add", "--password-stdin"}, "x", kOperatorBadArguments},
        Refusal {"ListWithName", {"list", "alice"}, "", kOperatorBadArguments},
        Refusal {"NameWithSlash", {"add", "../x", "--password-stdin"}, "correct horse", kOperatorBadArguments},
        Refusal {
            "NameTooLong", {"add", std::string(33, 'a'), "--password-stdin"}, "correct horse", kOperatorBadArguments},
        Refusal {"ShortPassword", {"add", "bob", "--password-stdin"}, "short\n", kOperatorBadArguments},
        Refusal {"LongPassword", {"add", "bob", "--password-stdin"}, std::string(129, 'p'), kOperatorBadArguments},
        Refusal {"NoPassword", {"add", "bob", "--password-stdin"}, "", kOperatorBadArguments},
        Refusal {"NoTerminal", {"add", "bob"}, "correct horse\ncorrect horse\n", kOperatorBadArguments},
        Refusal {"Exists", {"add", "alice", "--password-stdin"}, "another one", kOperatorNameProblem},
        Refusal {"RemoveUnknown", {"remove", "carol"}, "", kOperatorNameProblem}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperatorFileTest, ALinkInThePlaceOfTheFileIsNeitherReadNorWritten)
{
    CTempFolder folder;
    const std::string elsewhere = folder.File("elsewhere");
    WriteText(elsewhere, "kx_faq_server operators 1\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.File("operators.txt").c_str()), 0);
    std::vector<OperatorAccount> accounts;
    std::string problem;
    EXPECT_EQ(COperatorFile(folder.Path() + "/").Read(accounts, problem), COperatorFile::Status::Link);
    EXPECT_EQ(
        RunCommand(folder.Path(), {"add", "alice", "--password-stdin"}, "correct horse").code, kOperatorFileProblem);
    EXPECT_EQ(ReadText(elsewhere), "kx_faq_server operators 1\n");
}

struct BrokenFile {
    const char* name;
    std::string text;
    COperatorFile::Status status;
};

class OperatorFileReadTest : public testing::TestWithParam<BrokenFile> { };

TEST_P(OperatorFileReadTest, ReadsOnlyTheFormat)
{
    CTempFolder folder;
    WriteText(folder.File("operators.txt"), GetParam().text);
    std::vector<OperatorAccount> accounts;
    std::string problem;
    EXPECT_EQ(COperatorFile(folder.Path() + "/").Read(accounts, problem), GetParam().status) << problem;
    if (GetParam().status != COperatorFile::Status::Ok) {
        EXPECT_TRUE(accounts.empty());
    }
}

const std::string kHash
    = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

INSTANTIATE_TEST_SUITE_P(Cases, OperatorFileReadTest,
    testing::Values(BrokenFile {"Empty", "", COperatorFile::Status::Ok},
        BrokenFile {"OnlyVersion", "kx_faq_server operators 1\n", COperatorFile::Status::Ok},
        BrokenFile {"OneOperator", "kx_faq_server operators 1\nalice\t" + kHash + "\n", COperatorFile::Status::Ok},
        BrokenFile {"NewerVersion", "kx_faq_server operators 2\n", COperatorFile::Status::NewerVersion},
        BrokenFile {"OtherFile", "root:x:0:0\n", COperatorFile::Status::Malformed},
        BrokenFile {"NoLineEnd", "kx_faq_server operators 1\nalice\t" + kHash, COperatorFile::Status::Malformed},
        BrokenFile {"NoTab", "kx_faq_server operators 1\nalice " + kHash + "\n", COperatorFile::Status::Malformed},
        BrokenFile {"NotArgon2id", "kx_faq_server operators 1\nalice\t$2y$10$abc\n", COperatorFile::Status::Malformed},
        BrokenFile {"Twice", "kx_faq_server operators 1\nalice\t" + kHash + "\nalice\t" + kHash + "\n",
            COperatorFile::Status::Malformed},
        BrokenFile {"BadName", "kx_faq_server operators 1\n-x\t" + kHash + "\n", COperatorFile::Status::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

// The password is asked twice on a real terminal, with its echo off, and the echo is back after.
TEST(OperatorFileTest, AddAsksTwiceOnTheTerminalWithoutEcho)
{
    for (const bool same : {true, false}) {
        CTempFolder folder;
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::FILE* in = fdopen(slave, "r");
        ASSERT_NE(in, nullptr);
        const char* argv[] = {"kx_faq_server", "--operator", "add", "alice"};
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        int code = -1;
        std::thread command([&] { code = RunOperatorCommand(4, argv, folder.Path() + "/", in, out, err); });
        const std::string typed = same ? "correct horse\ncorrect horse\n" : "correct horse\ncorrect horsE\n";
        // Typed once the echo is off: the prompt has been written by then.
        for (int i = 0; i < 500; ++i) {
            termios mode {};
            tcgetattr(slave, &mode);
            if (!(mode.c_lflag & ECHO))
                break;
            usleep(10000);
        }
        ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        command.join();
        EXPECT_EQ(code, same ? kOperatorOk : kOperatorBadArguments);
        termios after {};
        tcgetattr(slave, &after);
        EXPECT_TRUE(after.c_lflag & ECHO);
        // Whatever the terminal shows holds no password.
        fcntl(master, F_SETFL, O_NONBLOCK);
        char shown[256];
        const ssize_t n = read(master, shown, sizeof shown);
        EXPECT_EQ(std::string(shown, n > 0 ? n : 0).find("horse"), std::string::npos);
        std::fclose(in);
        close(master);
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(access(folder.File("operators.txt").c_str(), F_OK) == 0, same);
    }
}

// The station's own binary: the commands need no display, start no window, and exit with 0.
TEST(OperatorFileTest, TheStationsCommandsRunWithoutADisplay)
{
    CTempFolder folder;
    // A portable copy in a folder of its own keeps its files beside it.
    const std::string copy = folder.File("kx_faq_server");
    ASSERT_EQ(test::RunChild({"/bin/cp", KX_FAQ_SERVER, copy}, test::ChildEnvironment({}, {})).status, 0);
    const auto env = test::ChildEnvironment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {});
    const auto add = test::RunChild(
        {"/bin/sh", "-c", "printf 'correct horse\\n' | \"$0\" --operator add alice --password-stdin", copy}, env);
    EXPECT_TRUE(add.Exited(0)) << add.err;
    const auto list = test::RunChild({copy, "--operator", "list"}, env);
    EXPECT_TRUE(list.Exited(0)) << list.err;
    EXPECT_EQ(list.out, "alice\n");
    const auto remove = test::RunChild({copy, "--operator", "remove", "alice"}, env);
    EXPECT_TRUE(remove.Exited(0)) << remove.err;
    EXPECT_TRUE(test::RunChild({copy, "--operator", "remove", "alice"}, env).Exited(kOperatorNameProblem));
    EXPECT_EQ(ReadText(folder.File("operators.txt")), "kx_faq_server operators 1\n");
}

} // namespace
} // namespace kx
