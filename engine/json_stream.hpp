#pragma once
// Reports of many thousands of files are written piece by piece, so that their text never
// sits in memory beside the document: the same bytes as core/json's pretty and compact forms,
// composed from those writers one member or element at a time.
#include <functional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace veldan::engine {

using TextSink = std::function<void(std::string_view)>;

// The text of json_pretty(value), for a value nested `depth` levels inside a document.
void write_pretty(const core::Json& value, const TextSink& sink, int depth = 0);
// The text of json_compact(value).
void write_compact(const core::Json& value, const TextSink& sink);
// The text of json_compact_joined(head, values), for a `head` with members: an event that
// carries a whole report is written as it is made.
void write_compact_joined(const core::Json& head, const core::Json& values, const TextSink& sink);

// Whether a report's member `key` is one of its two lists that grow with the card.
inline bool is_row_list(const std::string& key) { return key == "files" || key == "inventory"; }

// The rows of a report's two long lists. A member `files` or `inventory` that is a list in the
// report's head is written from these rows, wherever they are kept.
struct ReportRows {
    core::Rows files;
    core::Rows inventory;

    // The rows that stand for the head's member `key`, or none when it is not one of the lists.
    const core::Rows* of(const std::string& key, const core::Json& value) const;
    // The rows a whole report in memory holds.
    static ReportRows in(const core::Json& report);
};

// The text of json_pretty(report) for a report whose long lists are `rows`.
void write_pretty_report(const core::Json& head, const ReportRows& rows, const TextSink& sink);
// The text of json_compact(report) for a report whose long lists are `rows`.
void write_compact_report(const core::Json& head, const ReportRows& rows, const TextSink& sink);
// A pretty list of `rows`, nested `depth` levels down.
void write_pretty_rows(const core::Rows& rows, const TextSink& sink, int depth);

// A pretty object written member by member: key() starts a member, whose value the caller
// then writes at depth() + 1.
class PrettyObject {
public:
    PrettyObject(const TextSink& sink, int depth) : sink_(sink), depth_(depth) {}
    void key(const std::string& name);
    void end();

private:
    const TextSink& sink_;
    int depth_;
    bool empty_ = true;
};

}  // namespace veldan::engine
