// Whitespace-separated words of a text mesh file, with line numbers for
// messages. Any of space, tab, CR and LF separates; '#' starts a comment when
// comments are asked for.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace torvcli {

inline bool equalsIgnoringCase(const std::string& a, const char* b) {
    const size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A finite number spelt by the whole word.
inline bool parseNumber(const std::string& w, double& x) {
    if (w.empty()) return false;
    char* end = nullptr;
    errno = 0;
    x = strtod(w.c_str(), &end);
    return *end == '\0' && std::isfinite(x);
}

class TextTokens {
public:
    explicit TextTokens(const std::string& text, bool comments = false) : s_(text), comments_(comments) {}
    bool next(std::string& word) {
        for (;;) {
            while (pos_ < s_.size() && isSpace(s_[pos_])) {
                if (s_[pos_] == '\n' || (s_[pos_] == '\r' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '\n'))) ++line_;
                ++pos_;
            }
            if (comments_ && pos_ < s_.size() && s_[pos_] == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
                continue;
            }
            break;
        }
        if (pos_ >= s_.size()) return false;
        const size_t start = pos_;
        while (pos_ < s_.size() && !isSpace(s_[pos_]) && !(comments_ && s_[pos_] == '#')) ++pos_;
        word.assign(s_, start, pos_ - start);
        return true;
    }
    bool number(double& x) {
        std::string w;
        return next(w) && parseNumber(w, x);
    }
    long line() const { return line_; }
    size_t offset() const { return pos_; }

private:
    const std::string& s_;
    bool comments_;
    size_t pos_ = 0;
    long line_ = 1;
};

// The lines of a text, split at LF, CR LF or a lone CR.
template <class F>
void forEachLine(const std::string& text, F&& f) {
    size_t pos = 0;
    long number = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        ++number;
        if (!f(number, text.substr(pos, end - pos))) return;
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        pos = end + 1;
    }
}

}  // namespace torvcli
