/*
 * Carries out the --operator verbs: RunOperatorCommand checks the argument form, reads the whole
 * operators file, changes the list in memory and writes it back whole. For add, NewPasswordHash
 * takes one line from stdin or asks twice with echo off, checks the password and hashes it,
 * zeroing the plain copies once used. Each failure prints one line on err and returns an
 * OperatorExit code.
 */
#include "web/OperatorCommand.h"

#include "web/OperatorFile.h"
#include "web/PasswordHash.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace kx {

namespace {

constexpr const char* kUsage = "usage: kx_faq_server --operator add NAME [--password-stdin]\n"
                               "       kx_faq_server --operator remove NAME\n"
                               "       kx_faq_server --operator list\n";

// Terminal echo off while a password is typed, back on at every way out.
class CEchoOff {
public:
    explicit CEchoOff(int fd)
        : m_fd(fd)
    {
        // When in is not a terminal tcgetattr fails, m_active stays false and the destructor
        // leaves the settings alone.
        if (tcgetattr(fd, &m_saved) != 0)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        m_active = tcsetattr(fd, TCSANOW, &quiet) == 0;
    }
    ~CEchoOff()
    {
        if (m_active)
            tcsetattr(m_fd, TCSANOW, &m_saved);
    }
    CEchoOff(const CEchoOff&) = delete;
    CEchoOff& operator=(const CEchoOff&) = delete;

private:
    int m_fd;
    termios m_saved {};
    bool m_active = false;
};

// One line of at most kMaxPasswordBytes + 1 bytes (a longer one is refused by the caller), without
// its line end; false at the end of input before any byte. Never keeps more than it may use.
bool ReadLine(std::FILE* in, std::string& line)
{
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        // Bytes past kMaxPasswordBytes + 1 are read but dropped, so the whole line is consumed and
        // PasswordProblem still sees it as too long: 200 bytes keep 129.
        if (line.size() <= kMaxPasswordBytes)
            line.push_back(static_cast<char>(c));
    }
    // A carriage return before the newline is dropped too, so a CRLF line end gives the same
    // password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty line still returns true, since its newline was read; PasswordProblem then refuses
    // the empty password as short.
    return any;
}

bool AskPassword(std::FILE* in, std::FILE* err, const char* prompt, std::string& password)
{
    std::fputs(prompt, err);
    std::fflush(err);
    bool read = false;
    {
        CEchoOff quiet(fileno(in));
        read = ReadLine(in, password);
    }
    // The typed newline was not echoed, so one is printed to put what follows on its own line.
    std::fputs("\n", err);
    return read;
}

// Why a password is refused, or null.
const char* PasswordProblem(const std::string& password)
{
    if (password.size() < kMinPasswordBytes)
        return "the password is shorter than 8 bytes";
    if (password.size() > kMaxPasswordBytes)
        return "the password is longer than 128 bytes";
    if (password.find('\0') != std::string::npos)
        return "the password holds a NUL byte";
    return nullptr;
}

int Fail(std::FILE* err, int code, const std::string& message)
{
    std::fprintf(err, "kx_faq_server: %s\n", message.c_str());
    return code;
}

// The new operator's password, from standard input or asked twice on the terminal, as its hash.
// kOperatorOk, or the code the command fails with (said on err).
int NewPasswordHash(std::FILE* in, std::FILE* err, bool fromStdin, std::string& hash)
{
    std::string password;
    if (fromStdin) {
        if (!ReadLine(in, password))
            return Fail(err, kOperatorBadArguments, "no password on standard input");
    } else {
        // Without a terminal no prompt can be answered with echo off, so a piped password must be
        // asked for with the explicit option.
        if (!isatty(fileno(in)))
            return Fail(err, kOperatorBadArguments, "no terminal to ask for the password on; use --password-stdin");
        std::string again;
        if (!AskPassword(in, err, "Password: ", password) || !AskPassword(in, err, "Password again: ", again))
            return Fail(err, kOperatorBadArguments, "no password given");
        const bool same = password == again;
        // The second copy is zeroed right after the comparison, whether or not the two match.
        std::fill(again.begin(), again.end(), '\0');
        if (!same)
            return Fail(err, kOperatorBadArguments, "the two passwords differ");
    }
    if (const char* why = PasswordProblem(password))
        return Fail(err, kOperatorBadArguments, why);
    hash = HashPassword(password);
    std::fill(password.begin(), password.end(), '\0');
    // An empty result counts as a failed hash and exits with kOperatorFileProblem.
    if (hash.empty())
        return Fail(err, kOperatorFileProblem, "the password cannot be hashed (memory)");
    return kOperatorOk;
}

} // namespace

bool IsOperatorCommand(int argc, const char* const* argv)
{
    return argc >= 2 && std::strcmp(argv[1], "--operator") == 0;
}

int RunOperatorCommand(
    int argc, const char* const* argv, const std::string& folder, std::FILE* in, std::FILE* out, std::FILE* err)
{
    // The verb, its name and the one option, in any order after the verb.
    std::vector<std::string_view> args;
    bool fromStdin = false;
    // Only the first --password-stdin is the option; a repeat stays an argument, so the form no
    // longer matches.
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--password-stdin" && !fromStdin)
            fromStdin = true;
        else
            args.emplace_back(argv[i]);
    }
    const std::string_view verb = args.empty() ? std::string_view() : args[0];
    // Only add takes --password-stdin, and in any position: 'add --password-stdin bob' and 'add
    // bob --password-stdin' both pass.
    const bool wellFormed = (verb == "list" && args.size() == 1 && !fromStdin)
        || (verb == "remove" && args.size() == 2 && !fromStdin) || (verb == "add" && args.size() == 2);
    if (!wellFormed) {
        std::fputs(kUsage, err);
        return kOperatorBadArguments;
    }

    // Read comes before any change, so a malformed or newer-version file makes the command fail
    // rather than be overwritten.
    const COperatorFile file(folder);
    std::vector<OperatorAccount> accounts;
    std::string problem;
    if (file.Read(accounts, problem) != COperatorFile::Status::Ok)
        return Fail(err, kOperatorFileProblem, problem);

    if (verb == "list") {
        for (const OperatorAccount& account : accounts)
            std::fprintf(out, "%s\n", account.name.c_str());
        return kOperatorOk;
    }

    const std::string name(args[1]);
    // Checked before the lookup and before any password is asked for.
    if (!COperatorFile::IsValidName(name))
        return Fail(err, kOperatorBadArguments,
            "an operator name is 1 to 32 letters, digits, '.', '_' or '-', starting with a letter or a digit");
    const auto found = std::find_if(
        accounts.begin(), accounts.end(), [&](const OperatorAccount& account) { return account.name == name; });

    if (verb == "remove") {
        if (found == accounts.end())
            return Fail(err, kOperatorNameProblem, "no operator " + name);
        accounts.erase(found);
    } else {
        if (found != accounts.end())
            return Fail(err, kOperatorNameProblem, "operator " + name + " exists already");
        std::string hash;
        if (const int code = NewPasswordHash(in, err, fromStdin, hash); code != kOperatorOk)
            return code;
        accounts.push_back({name, std::move(hash)});
    }
    if (!file.Write(accounts, problem))
        return Fail(err, kOperatorFileProblem, problem);
    // The confirmation goes to err, so out carries only what list prints.
    std::fprintf(err, "kx_faq_server: operator %s %s (%s)\n", name.c_str(), verb == "add" ? "added" : "removed",
        file.Path().c_str());
    return kOperatorOk;
}

} // namespace kx
