/*
 * Turns the text of a rules file into Rule values and stops at the first line it cannot accept.
 * parse_rules skips blank and comment lines and hands each other line to parse_line, which picks
 * the fault by the first word, reads that fault's fields and takes the rest of the line as the
 * path. Rejections are thrown as std::invalid_argument, which parse_rules catches to put the line
 * number in front. Rules come back in file order.
 */
#include "fault_card/rules.hpp"

#include <sstream>
#include <stdexcept>

namespace veldan::fault_card {
namespace {

std::uint64_t whole_number(const std::string& text, const std::string& what) {
    // The digits are checked first because std::stoull alone would take "12abc" as 12 and wrap
    // "-1" round to a huge number. A field missing from the line arrives here as empty text and is
    // refused too.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument(what + " must be a whole number, not '" + text + "'");
    }
    try {
        return std::stoull(text);
    } catch (const std::out_of_range&) {
        // std::out_of_range is not a std::invalid_argument, so untranslated it would slip past the
        // catch in parse_rules and lose its line number.
        throw std::invalid_argument(what + " is too large: " + text);
    }
}

Rule parse_line(const std::string& line) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    Rule rule;
    std::string value;
    if (name == "eio") {
        rule.fault = Fault::eio;
        fields >> value;
        rule.number = whole_number(value, "the offset");
    } else if (name == "flip") {
        std::string which;
        fields >> which >> value;
        if (which != "read" && which != "open") throw std::invalid_argument("flip takes 'read' or 'open'");
        rule.fault = which == "read" ? Fault::flip_read : Fault::flip_open;
        rule.number = whole_number(value, "the count");
        if (rule.number == 0) throw std::invalid_argument("reads and opens are counted from 1");
    } else if (name == "gone") {
        std::string how;
        fields >> value >> how;
        rule.fault = Fault::gone;
        rule.number = whole_number(value, "the bytes served first");
        if (how == "eio") {
            rule.gone = Gone::eio;
        } else if (how == "enodev") {
            rule.gone = Gone::enodev;
        } else if (how == "exit") {
            rule.gone = Gone::exit;
        } else {
            throw std::invalid_argument("gone takes eio, enodev or exit, not '" + how + "'");
        }
    } else if (name == "slow") {
        fields >> value;
        rule.fault = Fault::slow;
        try {
            rule.bytes_per_second = std::stod(value) * 1e6;
        } catch (const std::exception&) {
            throw std::invalid_argument("the rate must be a number of MB/s, not '" + value + "'");
        }
        // Written as a negated comparison so that NaN, which std::stod accepts as "nan", is
        // refused as well.
        if (!(rule.bytes_per_second > 0)) throw std::invalid_argument("the rate must be above 0");
    } else {
        throw std::invalid_argument("unknown fault '" + name + "'");
    }
    // getline rather than >> keeps spaces inside a path, as in "IMG 0001.JPG". The trimming below
    // drops the blanks around it and the \r of a CRLF line end.
    std::getline(fields, rule.path);
    const auto start = rule.path.find_first_not_of(" \t");
    const auto end = rule.path.find_last_not_of(" \t\r");
    rule.path = start == std::string::npos ? "" : rule.path.substr(start, end - start + 1);
    if (rule.path.empty()) throw std::invalid_argument("the rule names no file");
    if (rule.path.front() == '/') throw std::invalid_argument("the path must be relative to the card");
    return rule;
}

}  // namespace

std::vector<Rule> parse_rules(const std::string& text) {
    std::vector<Rule> rules;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        try {
            rules.push_back(parse_line(line));
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("rules line " + std::to_string(number) + ": " + error.what());
        }
    }
    return rules;
}

}  // namespace veldan::fault_card
