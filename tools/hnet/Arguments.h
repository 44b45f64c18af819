// Reading a subcommand's arguments: options as "--name value" or "--name=value",
// positional arguments, and numbers checked against the range a command expects.
// Every problem is a UsageError whose message says what was expected.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace Hnet {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ArgumentReader {
public:
    ArgumentReader(int argc, char** argv);

    // Moves to the next argument; false when there are none left.
    bool Next();
    // Whether the current argument is an option ("--name" or "--name=value"; "-h").
    bool IsOption() const;
    // The current option's name, "--name" (without any "=value").
    const std::string& Name() const { return name_; }
    // The current option's value: what follows "=", or else the next argument.
    std::string Value();
    // The current argument as it was given.
    const std::string& Current() const { return current_; }
    // Refuses an "=value" on an option that takes none.
    void ExpectNoValue() const;
    // Whether the current argument asks for help.
    bool IsHelp() const { return IsOption() && (name_ == "--help" || name_ == "-h"); }

private:
    std::vector<std::string> arguments_;
    std::size_t next_ = 0;
    std::string current_;
    std::string name_;
    bool hasInlineValue_ = false;
    std::string inlineValue_;
};

// A whole number from `min` to `max`; `what` names the option in the message.
unsigned long long ParseWhole(
    const std::string& what, const std::string& text, unsigned long long min, unsigned long long max);

// A byte count, optionally with a suffix K, M or G (powers of 1024).
unsigned long long ParseByteCount(
    const std::string& what, const std::string& text, unsigned long long min, unsigned long long max);

// A decimal number of seconds from `min` to `max`.
double ParseSeconds(const std::string& what, const std::string& text, double min, double max);

// A port number; 0 only when `allowZero`.
unsigned short ParsePort(const std::string& what, const std::string& text, bool allowZero);

} // namespace Hnet
