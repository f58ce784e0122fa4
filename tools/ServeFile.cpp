/*
 * Turns a text file into bridge plans, one for each line that is not blank or a comment. A line is
 * trimmed, split into words, and passed through the option, device and bridge parsers in turn; the
 * first one that objects supplies the error text. The whole read stops at the first bad line, so a
 * caller gets either a complete list or a failure.
 */
#include "ServeFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Cli.h"

// Quoted parts join what touches them: a'b c'd is the one word "ab cd", and '' alone is an empty
// word. Inside one kind of quote the other kind is plain text.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    std::string word;
    // Kept apart from `word`, because a word that is quoted and empty still counts.
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = line.find(c, i + 1);
            if (close == std::string::npos) {
                *error = std::string("unclosed ") + c + " quote";
                return false;
            }
            word += line.substr(i + 1, close - i - 1);
            inWord = true;
            // Goes on behind the closing quote; the loop's own ++i steps over it.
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
    // The bridge options are read only when the device arguments were accepted.
    return error.empty() ? ReadBridgePlan(parsed, plan) : error;
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

bool ReadServeFile(const std::string& path, std::vector<ServeEntry>* entries, std::string* error)
{
    entries->clear();
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    // Skipped lines are counted too, so FILE:LINE matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trimmed(line);
        // A '#' counts only at the start of the trimmed text; further on it is part of a word.
        if (text.empty() || text[0] == '#')
            continue;
        ServeEntry entry;
        entry.where = path + ":" + std::to_string(number);
        entry.text = text;
        const std::string problem = ReadLine(text, &entry.plan);
        if (!problem.empty()) {
            *error = entry.where + ": " + problem;
            return false;
        }
        entries->push_back(std::move(entry));
    }
    return true;
}
