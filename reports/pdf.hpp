#pragma once
// A small writer of PDF 1.4 files for the client report: text in three standard Type 1 fonts
// (not embedded, WinAnsiEncoding), filled rectangles and lines on A4 pages, with built-in
// metrics to cut and wrap text to a width. No PDF library and no font files are needed.
//
// Coordinates are points with the origin at the bottom-left corner of the page, y upward.
// Text arguments are UTF-8; anything WinAnsiEncoding cannot show is reduced to its base letter
// or to "?", so text never makes a drawing or a save fail.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::reports {

// A4 in points.
inline constexpr double PAGE_W = 595.28;
inline constexpr double PAGE_H = 841.89;
inline constexpr double MARGIN = 40;

// The fonts by their resource names: Helvetica, Helvetica-Bold and Courier.
// F2 is measured as Helvetica widened by 6 %, F3 as 0.6 em for every character.
enum class Font { F1, F2, F3 };

// Red, green and blue, each from 0 to 1.
struct Color {
    double r;
    double g;
    double b;
};

// The text with every character writable in WinAnsiEncoding and every line break turned into
// a space.
std::string clean(std::string_view text);

// Width in points of `text` at `size` points. The text is measured as given: pass cleaned text.
double text_width(std::string_view text, double size, Font font = Font::F1);

// The cleaned text, or when it is wider than `width`, its end behind a leading "…" (the start
// is what gets dropped, so the distinctive end of a path survives).
std::string fit(std::string_view text, double width, double size, Font font = Font::F1);

// The cleaned text, or when it is wider than `width`, its start followed by "…": for a name
// (an event, a client), whose start is what tells it apart.
std::string fit_start(std::string_view text, double width, double size, Font font = Font::F1);

// The cleaned text broken at spaces into lines of at most `width` points, each line fitted.
// Never empty: a text without words gives one empty line.
std::vector<std::string> wrap(std::string_view text, double width, double size, Font font = Font::F1);

class PDF {
public:
    // One page's drawing operations in order. Each string is one complete operation, held as
    // the exact bytes written to the page's content stream (Windows-1252 text).
    using Page = std::vector<std::string>;

    // What drawing does: kept on the pages, or dropped, leaving only where the pages break. A
    // layout run on a document that drops its drawing counts the pages at little cost.
    enum class Ink { kept, dropped };

    explicit PDF(Ink ink = Ink::kept) : ink_(ink) {}
    // `ops` points into this object; a copy would draw into the original's pages.
    PDF(const PDF&) = delete;
    PDF& operator=(const PDF&) = delete;

    // A deque, so that adding a page never moves the pages `ops` may point at.
    std::deque<Page> pages;
    // The page drawing goes to: the last page after new_page(), or any earlier page a caller
    // points it at. Before the first new_page(), and after a flush(), it is a scratch page that
    // is never saved.
    Page* ops = &scratch_;

    void new_page();
    // Hands every page drawn so far to `out` in order and lets them go. A document of thousands
    // of pages is written this way as it is drawn (see PdfStream).
    void flush(const std::function<void(const Page&)>& out);

    // Draws `value` with its baseline starting at (x, y).
    void text(double x, double y, std::string_view value, double size = 9, Font font = Font::F1,
              Color color = {0.1, 0.1, 0.1});
    // Draws `value` so that it ends at `x_right`.
    void text_right(double x_right, double y, std::string_view value, double size = 9, Font font = Font::F1,
                    Color color = {0.1, 0.1, 0.1});
    // A filled rectangle with its lower-left corner at (x, y), outlined when `stroke` is given.
    void rect(double x, double y, double w, double h, Color fill = {0.95, 0.95, 0.95},
              std::optional<Color> stroke = std::nullopt);
    void line(double x1, double y1, double x2, double y2, Color color = {0.85, 0.85, 0.85}, double width = 0.5);

    // Writes the document at `path` through save_through_temporary() and returns `path`.
    std::filesystem::path save(const std::filesystem::path& path) const;
    // The document as the bytes of a PDF file.
    std::string bytes() const;

private:
    bool dropped() const { return ink_ == Ink::dropped; }

    Ink ink_;
    Page scratch_;
};

// Takes the bytes of a file in order.
using ByteSink = std::function<void(std::string_view bytes)>;

// Writes a PDF file a page at a time: each page goes out as it is handed in, and only where it
// lies in the file is kept. The page count comes first, since the page tree is written before
// the pages. The bytes are those PDF::bytes() gives for the same pages.
class PdfStream {
public:
    // Writes the file header, the catalog, the page tree and the fonts.
    PdfStream(std::size_t page_count, ByteSink sink);
    // Writes the next page: its content stream, then its page object.
    void page(const PDF::Page& ops);
    // Writes the document information, the cross-reference table and the trailer. A count of
    // pages other than the one announced is a std::logic_error: the page tree would be wrong.
    void finish();

private:
    // Writes object number `offsets_.size() + 1` from the pieces of its body.
    void object(std::initializer_list<std::string_view> body);

    ByteSink sink_;
    std::size_t page_count_;
    std::size_t pages_written_ = 0;
    std::size_t written_ = 0;
    // Where each object starts, in object order.
    std::vector<std::size_t> offsets_;
};

// Writes a file through `path` + ".tmp", which then replaces `path`; missing parent folders are
// created. `write` hands the file's bytes to the sink it is given. Returns `path`. Failures are
// std::system_error with the system's text; a temporary file that could not be moved into place
// is left behind.
std::filesystem::path save_through_temporary(const std::filesystem::path& path,
                                             const std::function<void(const ByteSink&)>& write);

}  // namespace veldan::reports
