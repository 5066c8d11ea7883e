// Drawing operations and the file format of the PDF writer.
#include "reports/pdf.hpp"

#include "core/fs.hpp"
#include "core/text.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <utility>

namespace veldan::reports {
namespace {

// The second line is a comment of bytes above 127, so that transfer programs treat the file
// as binary.
constexpr std::string_view HEADER = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
constexpr std::string_view PRODUCER = "VELDAN Zud Iriza";
constexpr std::string_view MEDIA_BOX = "[0 0 595.28 841.89]";

std::string_view resource(Font font) {
    switch (font) {
        case Font::F2: return "F2";
        case Font::F3: return "F3";
        case Font::F1: break;
    }
    return "F1";
}

// Fixed-point text with `decimals` digits, rounded to nearest. std::to_chars ignores the
// locale: under a Portuguese locale printf would write "40,00" and break the content stream.
std::string fixed(double value, int decimals) {
    // Room for the largest finite double in fixed notation with three decimals.
    std::array<char, 328> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

std::string num(double value) { return fixed(value, 2); }

std::string rgb(const Color& color) {
    return fixed(color.r, 3) + " " + fixed(color.g, 3) + " " + fixed(color.b, 3);
}

// A literal string's content: one Windows-1252 byte per character, with the three bytes that
// would end or escape the string escaped. Line breaks are already spaces after cleaning, so
// no reader can change them.
std::string escape(std::string_view text) {
    std::string out;
    for (char32_t c : core::to_code_points(clean(text))) {
        const auto byte = static_cast<char>(core::cp1252_byte(c).value());
        if (byte == '\\' || byte == '(' || byte == ')') out.push_back('\\');
        out.push_back(byte);
    }
    return out;
}

std::string compress_stream(const std::string& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                                 reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                                 Z_DEFAULT_COMPRESSION);
    // compressBound leaves no room for Z_BUF_ERROR; memory is all that can run out.
    if (status != Z_OK) throw std::bad_alloc();
    out.resize(length);
    return out;
}

std::string join(const PDF::Page& page) {
    std::string out;
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (i > 0) out += '\n';
        out += page[i];
    }
    return out;
}

// "D:" and fourteen digits of local time, without a time-zone suffix.
std::string creation_date() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 16> digits{};
    std::strftime(digits.data(), digits.size(), "%Y%m%d%H%M%S", &local);
    return "D:" + std::string(digits.data());
}

// Every object after the fonts comes in pairs, a page's content stream and its page object:
// page k (from 0) has its page object in 7 + 2k.
constexpr std::size_t FIRST_PAGE_OBJECT = 7;

std::string kids(std::size_t page_count) {
    std::string out;
    for (std::size_t k = 0; k < page_count; ++k) {
        if (k > 0) out += ' ';
        out += std::to_string(FIRST_PAGE_OBJECT + 2 * k) + " 0 R";
    }
    return out;
}

void write_pages(const std::deque<PDF::Page>& pages, const ByteSink& sink) {
    PdfStream stream(pages.size(), sink);
    for (const PDF::Page& page : pages) stream.page(page);
    stream.finish();
}

}  // namespace

void PDF::new_page() {
    pages.emplace_back();
    ops = &pages.back();
}

void PDF::text(double x, double y, std::string_view value, double size, Font font, Color color) {
    if (dropped()) return;
    ops->push_back("BT " + rgb(color) + " rg /" + std::string(resource(font)) + " " + num(size) + " Tf " + num(x) +
                   " " + num(y) + " Td (" + escape(value) + ") Tj ET");
}

void PDF::text_right(double x_right, double y, std::string_view value, double size, Font font, Color color) {
    if (dropped()) return;
    const std::string cleaned = clean(value);
    text(x_right - text_width(cleaned, size, font), y, cleaned, size, font, color);
}

void PDF::rect(double x, double y, double w, double h, Color fill, std::optional<Color> stroke) {
    if (dropped()) return;
    const std::string box = num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re";
    if (stroke) {
        ops->push_back(rgb(fill) + " rg " + rgb(*stroke) + " RG 0.6 w " + box + " B");
    } else {
        ops->push_back(rgb(fill) + " rg " + box + " f");
    }
}

void PDF::line(double x1, double y1, double x2, double y2, Color color, double width) {
    if (dropped()) return;
    ops->push_back(rgb(color) + " RG " + num(width) + " w " + num(x1) + " " + num(y1) + " m " + num(x2) + " " +
                   num(y2) + " l S");
}

void PDF::flush(const std::function<void(const Page&)>& out) {
    for (const Page& page : pages) out(page);
    pages.clear();
    scratch_.clear();
    ops = &scratch_;
}

std::string PDF::bytes() const {
    std::string file;
    write_pages(pages, [&](std::string_view piece) { file.append(piece); });
    return file;
}

std::filesystem::path PDF::save(const std::filesystem::path& path) const {
    return save_through_temporary(path, [&](const ByteSink& sink) { write_pages(pages, sink); });
}

PdfStream::PdfStream(std::size_t page_count, ByteSink sink) : sink_(std::move(sink)), page_count_(page_count) {
    sink_(HEADER);
    written_ = HEADER.size();
    object({"<< /Type /Catalog /Pages 2 0 R >>"});
    object({"<< /Type /Pages /Count ", std::to_string(page_count_), " /Kids [", kids(page_count_), "] >>"});
    for (std::string_view base : {"Helvetica", "Helvetica-Bold", "Courier"}) {
        object({"<< /Type /Font /Subtype /Type1 /BaseFont /", base, " /Encoding /WinAnsiEncoding >>"});
    }
}

void PdfStream::page(const PDF::Page& ops) {
    const std::string compressed = compress_stream(join(ops));
    object({"<< /Length ", std::to_string(compressed.size()), " /Filter /FlateDecode >>\nstream\n", compressed,
            "\nendstream"});
    const std::string contents = std::to_string(offsets_.size());
    object({"<< /Type /Page /Parent 2 0 R /MediaBox ", MEDIA_BOX,
            " /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> /Contents ", contents, " 0 R >>"});
    ++pages_written_;
}

void PdfStream::finish() {
    if (pages_written_ != page_count_) {
        throw std::logic_error("PDF de " + std::to_string(page_count_) + " páginas recebeu " +
                               std::to_string(pages_written_));
    }
    object({"<< /Producer (", PRODUCER, ") /CreationDate (", creation_date(), ") >>"});
    const std::size_t info = offsets_.size();

    const std::size_t xref = written_;
    std::string tail = "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n";
    tail += "0000000000 65535 f \n";
    for (std::size_t offset : offsets_) {
        std::array<char, 32> entry{};
        std::snprintf(entry.data(), entry.size(), "%010zu 00000 n \n", offset);
        tail += entry.data();
    }
    tail += "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root 1 0 R /Info " +
            std::to_string(info) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    sink_(tail);
    written_ += tail.size();
}

void PdfStream::object(std::initializer_list<std::string_view> body) {
    offsets_.push_back(written_);
    std::string out = std::to_string(offsets_.size()) + " 0 obj\n";
    for (std::string_view piece : body) out += piece;
    out += "\nendobj\n";
    sink_(out);
    written_ += out.size();
}

std::filesystem::path save_through_temporary(const std::filesystem::path& path,
                                             const std::function<void(const ByteSink&)>& write) {
    if (path.has_parent_path()) core::fs::make_directories(path.parent_path());
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    core::fs::File out = core::fs::File::create_truncate(temporary);
    core::fs::BufferedFile buffered(out);
    write(buffered.sink());
    buffered.flush();
    out.close();
    core::fs::replace(temporary, path);
    return path;
}

}  // namespace veldan::reports
