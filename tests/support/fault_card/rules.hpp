#pragma once
// The faults a lying card plays, read from its rules file: one rule a line, blank lines and
// lines starting with "#" ignored. The path is the rest of the line after the rule's fields,
// relative to the card's root ("DCIM/100/IMG 0001.JPG"), or "*" for every file of the card:
//
//     eio  <offset>                  <path>   reads that reach past byte <offset> fail with EIO
//     flip read <n>                  <path>   the <n>th read request (from 1) comes back altered
//     flip open <n>                  <path>   every read of the <n>th open comes back altered
//     gone <bytes> <eio|enodev|exit> <path>   once <bytes> were served, the card is pulled out:
//                                             every operation fails with that error, or the
//                                             daemon dies (the read that found it gone fails
//                                             with ECONNABORTED, the rest with ENOTCONN)
//     slow <MB/s>                    <path>   served at most that fast (MB = 1,000,000 bytes)
//
// Each rule counts over the files it names: "flip read 3 *" alters the card's third read,
// "gone 1000000 eio *" pulls the card after its first megabyte, "slow 20 *" is a card of
// 20 MB/s however many files are read at once.
#include <cstdint>
#include <string>
#include <vector>

namespace veldan::fault_card {

enum class Fault { eio, flip_read, flip_open, gone, slow };
enum class Gone { eio, enodev, exit };

struct Rule {
    Fault fault = Fault::eio;
    std::string path;
    std::uint64_t number = 0;  // eio: the offset; flip: n; gone: the bytes served first
    Gone gone = Gone::eio;
    double bytes_per_second = 0;
};

// Throws std::invalid_argument naming the line and what is wrong with it.
std::vector<Rule> parse_rules(const std::string& text);

}  // namespace veldan::fault_card
