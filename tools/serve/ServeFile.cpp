/*
 * Turns a file into a list of bridge plans, one for each line that holds arguments, and stops at
 * the first problem. A line goes through a check of its raw bytes, trimming, word splitting and
 * then the parsers of the bridge command; the listening ports are compared only once the whole
 * file has parsed. A caller must go by the returned bool: after false the list may still hold the
 * lines read before the failure. A file with nothing but comments gives true and an empty list.
 */
#include "serve/ServeFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "FileStat.h"
#include "base/Options.h"
#include "line/Definition.h"

// Quoted and bare pieces that touch make one word: a"b c"d gives the single word ab cd.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    std::string word;
    // Kept apart from word.empty() so that a bare pair of quotes still yields a word, an empty
    // one.
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"' || c == '\'') {
            // Only the same kind of quote closes, so "it's" keeps its apostrophe.
            const std::size_t close = line.find(c, i + 1);
            if (close == std::string::npos) {
                *error = std::string("unclosed ") + c + " quote";
                return false;
            }
            word += line.substr(i + 1, close - i - 1);
            inWord = true;
            // Lands on the closing quote; the loop's own step then passes it.
            i = close;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words->push_back(word);
    return true;
}

namespace {

// One line's words as `tqser bridge` reads its command line.
std::string ReadLine(const std::string& line, BridgePlan* plan)
{
    std::vector<std::string> words;
    std::string error;
    if (!SplitWords(line, &words, &error))
        return error;
    ParsedArgs parsed;
    if (!ParseArgs(words, DeviceOptions(BridgeOptions()), &parsed, &error))
        return error;
    if (parsed.help)
        return "--help has no place in the file";
    error = ReadDeviceArgs(parsed, &plan->opt);
    return error.empty() ? ReadBridgePlan(parsed, plan) : error;
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    const std::size_t last = text.find_last_not_of(" \t\r");
    // A text of blanks only leaves first at npos, and substr from there would throw, hence the
    // test.
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

namespace {

const char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

// Bytes no line of words holds, which would change what it names.
std::string BadBytes(const std::string& line, int number)
{
    // With the mark in front, a '#' would no longer come first and a comment would be parsed as
    // arguments.
    if (number == 1 && line.compare(0, 3, BYTE_ORDER_MARK) == 0)
        return "a UTF-8 byte-order mark before the line: save the file without it";
    // std::getline keeps a NUL, but a name passed on through c_str() would end at it.
    if (line.find('\0') != std::string::npos)
        return "a NUL byte in the line";
    return "";
}

// Two lines that listen on one port: the second could never bind it.
std::string ListenClash(const std::vector<ServeEntry>& entries)
{
    // Each line's host and port, read once; the plans were checked.
    struct Bound {
        const ServeEntry* entry;
        std::string host;
        long port;
    };
    std::vector<Bound> bound;
    for (const ServeEntry& entry : entries) {
        Bound b{&entry, "", 0};
        if (entry.plan.listen.empty() || !SplitListen(entry.plan.listen, &b.host, &b.port).empty())
            continue;
        for (const Bound& other : bound) {
            // The wildcard host takes the port on every address, so it clashes with whatever host
            // the other line gives; two different specific hosts may share port 7000.
            const bool anyHost = b.host == "0.0.0.0" || other.host == "0.0.0.0";
            if (b.port == other.port && (anyHost || b.host == other.host))
                return other.entry->where + " and " + entry.where + ": both listen on port " + std::to_string(b.port);
        }
        bound.push_back(std::move(b));
    }
    return "";
}

}  // namespace

bool ReadServeFile(const std::string& path, std::vector<ServeEntry>* entries, std::string* error)
{
    entries->clear();
    compat::FileStat st;
    // Tested before opening, since a directory can open as a stream and fail only when read. A
    // path that stat cannot reach falls through to the open, which reports why.
    if (compat::StatPath(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = path + " is a directory, not a file of lines (as /etc/tqser/tqser.conf)";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    // Skipped lines count too, so the number matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        std::string problem = BadBytes(line, number);
        if (!problem.empty()) {
            *error = path + ":" + std::to_string(number) + ": " + problem;
            return false;
        }
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        ServeEntry entry;
        entry.where = path + ":" + std::to_string(number);
        // Trimmed, so a reload sees a line with new indentation as unchanged, while a change to
        // the blanks between words makes it a new line.
        entry.text = text;
        problem = ReadLine(text, &entry.plan);
        if (!problem.empty()) {
            *error = entry.where + ": " + problem;
            return false;
        }
        entries->push_back(std::move(entry));
    }
    // The loop ends alike at the end of the file and on a read error; only bad() tells a truncated
    // read from a complete one.
    if (in.bad()) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    *error = ListenClash(*entries);
    return error->empty();
}
