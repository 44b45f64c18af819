/*
 * Walks a subcommand's arguments one at a time and converts their text to range-checked numbers.
 * Next loads the current argument and splits off any "=value"; Value then returns that part or
 * consumes the following argument, so it belongs after Next. The parsers build their error message
 * up front and throw it as a UsageError for bad syntax and for values out of range alike.
 */
#include "Arguments.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Hnet {

ArgumentReader::ArgumentReader(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        arguments_.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

bool ArgumentReader::Next()
{
    if (next_ >= arguments_.size())
        return false;
    current_ = arguments_[next_++];
    // State from the previous option is cleared, so an old inline value cannot leak into this one.
    name_.clear();
    hasInlineValue_ = false;
    inlineValue_.clear();
    if (IsOption()) {
        const std::size_t equals = current_.find('=');
        // Only the first "=" splits, so "--name=a=b" gives the value "a=b". An option with a
        // single dash is never split: "-x=1" is a name as a whole.
        if (current_.rfind("--", 0) == 0 && equals != std::string::npos) {
            name_ = current_.substr(0, equals);
            inlineValue_ = current_.substr(equals + 1);
            hasInlineValue_ = true;
        } else {
            name_ = current_;
        }
    }
    return true;
}

bool ArgumentReader::IsOption() const
{
    // A lone "-" is a positional argument, as is anything that does not start with "-".
    return current_.size() > 1 && current_[0] == '-';
}

// Without an inline value each call consumes another argument, even one that starts with "-", so
// call it once per option. "--name=" yields an empty value rather than taking the next argument.
std::string ArgumentReader::Value()
{
    if (hasInlineValue_)
        return inlineValue_;
    if (next_ >= arguments_.size())
        throw UsageError(name_ + " expects a value");
    return arguments_[next_++];
}

void ArgumentReader::ExpectNoValue() const
{
    if (hasInlineValue_)
        throw UsageError(name_ + " takes no value");
}

namespace {

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Refuses signs and spaces, which strtoull would accept: it turns "-1" into a huge positive
// number.
bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        // The cast matters because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string RangeText(unsigned long long min, unsigned long long max)
{
    return "from " + std::to_string(min) + " to " + std::to_string(max);
}

} // namespace

unsigned long long ParseWhole(
    const std::string& what, const std::string& text, unsigned long long min, unsigned long long max)
{
    const std::string expected = what + " expects a whole number " + RangeText(min, max) + ", got " + Quoted(text);
    // Twenty digits or fewer fit the conversion's range check; more is out of range anyway.
    if (!AllDigits(text) || text.size() > 20)
        throw UsageError(expected);
    // strtoull sets errno only on failure, so an old value must be cleared first. Twenty digits
    // can still overflow: 99999999999999999999 gives ERANGE.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < min || value > max)
        throw UsageError(expected);
    return value;
}

unsigned long long ParseByteCount(
    const std::string& what, const std::string& text, unsigned long long min, unsigned long long max)
{
    const std::string expected = what + " expects a byte count " + RangeText(min, max)
        + " (a suffix K, M or G multiplies by 1024 each), got " + Quoted(text);
    // "64K" becomes the digits "64" and the scale 1024, giving 65536; a lowercase suffix works
    // too. A lone "K" leaves no digits and is refused.
    std::string digits = text;
    unsigned long long scale = 1;
    if (!digits.empty()) {
        switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
        case 'K':
            scale = 1ull << 10;
            break;
        case 'M':
            scale = 1ull << 20;
            break;
        case 'G':
            scale = 1ull << 30;
            break;
        default:
            break;
        }
        if (scale != 1)
            digits.pop_back();
    }
    if (!AllDigits(digits) || digits.size() > 12)
        throw UsageError(expected);
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10) * scale;
    if (value < min || value > max)
        throw UsageError(expected);
    return value;
}

double ParseSeconds(const std::string& what, const std::string& text, double min, double max)
{
    char range[64];
    std::snprintf(range, sizeof(range), "from %g to %g", min, max);
    const std::string expected = what + " expects a number of seconds " + range + ", got " + Quoted(text);
    // strtod would skip leading spaces, so they are refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        throw UsageError(expected);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end pointer must reach the terminator, so "5s" is refused. The finite check is needed
    // for "nan", which would pass both range comparisons.
    if (errno == ERANGE || end == nullptr || *end != '\0' || !std::isfinite(value) || value < min || value > max)
        throw UsageError(expected);
    return value;
}

unsigned short ParsePort(const std::string& what, const std::string& text, bool allowZero)
{
    const std::string expected
        = what + " expects a port number from " + (allowZero ? "0" : "1") + " to 65535, got " + Quoted(text);
    // Five digits are enough for 65535 and always fit the conversion. "00080" is read as 80, while
    // "99999" is stopped by the range check below.
    if (!AllDigits(text) || text.size() > 5)
        throw UsageError(expected);
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535 || (value == 0 && !allowZero))
        throw UsageError(expected);
    return static_cast<unsigned short>(value);
}

} // namespace Hnet
