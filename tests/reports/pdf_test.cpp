/*
 * Checks PDF output at three levels: the operator strings that drawing calls append to a page, the
 * way pages are collected and flushed, and the bytes of the finished file. Drawing goes through
 * `ops`, which points at one page's list of operations, and new_page moves it to the newest page.
 * The file tests draw a three-page document into a temporary folder, save it, and take the bytes
 * apart object by object or hand the file to qpdf and pdftotext. One test sends the same pages
 * through PdfStream as they are drawn and expects the same bytes as the document held in memory,
 * which ties both ways of writing together.
 */
#include "reports/pdf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "job_report_fixture.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;

// The one operation a call appended to a fresh page.
template <typename Draw>
std::string op_of(Draw draw) {
    PDF pdf;
    pdf.new_page();
    draw(pdf);
    // A non-fatal check, because ASSERT macros need a void function. The test therefore carries on
    // after a wrong count, and the next line must cope with a page that received nothing, where
    // front() would be undefined.
    EXPECT_EQ(pdf.pages.back().size(), 1u);
    return pdf.pages.back().empty() ? std::string() : pdf.pages.back().front();
}

// The width that text_right subtracts from the right edge is the sum of glyph widths over 1000
// times the size, with a factor of 1.06 for F2 and none for F1. In the last case (556 + 278) /
// 1000 × 10 = 8.34, so the text starts at 100 - 8.34 = 91.66.
TEST(PdfOperators, TextAndTextRight) {
    EXPECT_EQ(op_of([](PDF& p) { p.text(40, 700, "Total", 9, Font::F2, {0, 0.55, 0.28}); }),
              "BT 0.000 0.550 0.280 rg /F2 9.00 Tf 40.00 700.00 Td (Total) Tj ET");
    // With size, font and colour left out, the operator must show the defaults: 9, F1 and a grey
    // of 0.1.
    EXPECT_EQ(op_of([](PDF& p) { p.text(10, 20.5, "x"); }),
              "BT 0.100 0.100 0.100 rg /F1 9.00 Tf 10.00 20.50 Td (x) Tj ET");
    EXPECT_EQ(op_of([](PDF& p) { p.text(46, 300, "ab", 5.4, Font::F3, {0.5, 0.5, 0.5}); }),
              "BT 0.500 0.500 0.500 rg /F3 5.40 Tf 46.00 300.00 Td (ab) Tj ET");
    // (556 + 278 + 556) / 1000 × 8 × 1.06 = 11.7872, so it starts at 537.4928.
    EXPECT_EQ(op_of([](PDF& p) { p.text_right(549.28, 100, "1/2", 8, Font::F2); }),
              "BT 0.100 0.100 0.100 rg /F2 8.00 Tf 537.49 100.00 Td (1/2) Tj ET");
    // Measured after cleaning: "? " is 556 + 278.
    EXPECT_EQ(op_of([](PDF& p) { p.text_right(100, 0, "ł\n", 10); }),
              "BT 0.100 0.100 0.100 rg /F1 10.00 Tf 91.66 0.00 Td (? ) Tj ET");
}

TEST(PdfOperators, RectAndLine) {
    EXPECT_EQ(op_of([](PDF& p) { p.rect(40, 700, 515.28, 15); }),
              "0.950 0.950 0.950 rg 40.00 700.00 515.28 15.00 re f");
    EXPECT_EQ(op_of([](PDF& p) { p.rect(0, 779.89, 595.28, 62, {0.07, 0.09, 0.12}); }),
              "0.070 0.090 0.120 rg 0.00 779.89 595.28 62.00 re f");
    // Giving a second colour changes the painting operator from f, fill only, to B, fill and
    // stroke, and adds the stroke colour and line width ahead of the path.
    EXPECT_EQ(op_of([](PDF& p) { p.rect(1, 2, 3, 4, {1, 1, 1}, Color{0, 0, 0}); }),
              "1.000 1.000 1.000 rg 0.000 0.000 0.000 RG 0.6 w 1.00 2.00 3.00 4.00 re B");
    EXPECT_EQ(op_of([](PDF& p) { p.line(40, 100, 555.28, 100); }),
              "0.850 0.850 0.850 RG 0.50 w 40.00 100.00 m 555.28 100.00 l S");
    EXPECT_EQ(op_of([](PDF& p) { p.line(0, 1, 2, 3, {0.2, 0.4, 0.6}, 1.25); }),
              "0.200 0.400 0.600 RG 1.25 w 0.00 1.00 m 2.00 3.00 l S");
}

// Numbers round to nearest from their exact binary value, halfway cases to even.
TEST(PdfOperators, NumberFormats) {
    // The same value goes in as the red component and as the first x coordinate of a line, so a
    // single operation shows both formats: three decimals for colours, two for coordinates.
    struct Case {
        double value;
        std::string two_decimals;
        std::string three_decimals;
    };
    // 0.125 and 0.375 are exact in binary, so at two decimals they are true ties: 0.125 goes down
    // to the even 0.12 and 0.375 up to the even 0.38. 0.0005 is stored slightly above its decimal
    // value, so it is no tie and gives 0.001. The last row shows that tiny numbers stay in fixed
    // notation, since PDF numbers have no exponent form.
    const std::vector<Case> cases = {
        {2.675, "2.67", "2.675"},  // 2.67499999... in binary
        {0.125, "0.12", "0.125"},
        {0.375, "0.38", "0.375"},
        {0.0005, "0.00", "0.001"},
        {0.9995, "1.00", "1.000"},
        {-3.14159, "-3.14", "-3.142"},
        {12345.678, "12345.68", "12345.678"},
        {1e-9, "0.00", "0.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(op_of([&](PDF& p) { p.line(c.value, 0, 0, 0, {c.value, 0, 0}, 1); }),
                  c.three_decimals + " 0.000 0.000 RG 1.00 w " + c.two_decimals + " 0.00 m 0.00 0.00 l S");
    }
}

TEST(PdfOperators, TextIsEscapedAndWrittenInWindows1252) {
    struct Case {
        std::string value;
        std::string written;
    };
    // Parentheses and backslashes need a backslash because they delimit and escape PDF strings.
    // Replacement works per character, not per UTF-8 byte: ł takes two bytes and the emoji four,
    // yet each gives a single question mark. Carriage return and line feed are replaced one by
    // one, so the pair becomes two spaces.
    const std::vector<Case> cases = {
        {"(a) \\ b", "\\(a\\) \\\\ b"},
        {"ção—·", "\xE7\xE3o\x97\xB7"},
        {"5 € …", "5 \x80 \x85"},
        {"Nº ½", "N\xBA \xBD"},
        {"ł😀ﬁ", "??f"},
        {"a\r\nb", "a  b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(op_of([&](PDF& p) { p.text(0, 0, c.value); }),
                  "BT 0.100 0.100 0.100 rg /F1 9.00 Tf 0.00 0.00 Td (" + c.written + ") Tj ET")
            << c.value;
    }
}

// Covers where `ops` points over a document's life: outside the pages before the first new_page,
// at the newest page after each one, and wherever a caller sets it in between.
TEST(PdfPages, DrawingGoesToTheCurrentPage) {
    PDF pdf;
    pdf.text(0, 0, "before any page");
    EXPECT_TRUE(pdf.pages.empty());

    pdf.new_page();
    pdf.text(0, 0, "one");
    pdf.new_page();
    pdf.text(0, 0, "two");
    EXPECT_EQ(pdf.ops, &pdf.pages.back());

    // The report goes back to earlier pages to add their footers.
    pdf.ops = &pdf.pages.front();
    pdf.line(0, 0, 1, 1);
    // new_page must aim `ops` at the new page even though it was set by hand to the first one.
    // Otherwise the rectangle would land on page 0, giving it three operations and leaving the new
    // page empty.
    pdf.new_page();
    pdf.rect(0, 0, 1, 1);

    ASSERT_EQ(pdf.pages.size(), 3u);
    EXPECT_EQ(pdf.pages[0].size(), 2u);
    EXPECT_NE(pdf.pages[0][1].find(" l S"), std::string::npos);
    EXPECT_EQ(pdf.pages[1].size(), 1u);
    EXPECT_EQ(pdf.pages[2].size(), 1u);
    EXPECT_EQ(pdf.ops, &pdf.pages.back());
}

TEST(PdfPages, FlushHandsOnThePagesDrawnSoFarAndLetsThemGo) {
    PDF pdf;
    pdf.new_page();
    pdf.text(0, 0, "one");
    pdf.new_page();
    pdf.text(0, 0, "two");
    std::vector<PDF::Page> out;
    // The callback copies each page because flush empties `pages`, so references kept from it
    // could not be relied on afterwards.
    pdf.flush([&](const PDF::Page& page) { out.push_back(page); });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].front().find("(one)"), std::string::npos);
    EXPECT_NE(out[1].front().find("(two)"), std::string::npos);
    EXPECT_TRUE(pdf.pages.empty());

    // Drawing between a flush and the next page reaches no page; the next page starts empty.
    pdf.text(0, 0, "lost");
    pdf.new_page();
    pdf.text(0, 0, "three");
    out.clear();
    pdf.flush([&](const PDF::Page& page) { out.push_back(page); });
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_NE(out[0].front().find("(three)"), std::string::npos);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the calling test, not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string decompressed(const std::string& data) {
    // uncompress needs the room up front and reports the real size through `length`. Content over
    // 1 MiB (1 << 20 bytes) would not fit and would fail the status check, so larger test pages
    // need a larger buffer.
    std::string out(1 << 20, '\0');
    uLongf length = out.size();
    const int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                  reinterpret_cast<const Bytef*>(data.data()), data.size());
    EXPECT_EQ(status, Z_OK);
    out.resize(status == Z_OK ? length : 0);
    return out;
}

std::string compressed_default(const std::string& data) {
    // compressBound gives the worst-case size, so compress2 cannot run out of room; it then
    // overwrites `length` with the bytes really used, and the string is cut to that.
    uLongf length = compressBound(data.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(length);
    return out;
}

// Rebuilds a page's content as the file must hold it before compression: a newline between
// operations and none after the last.
std::string joined(const PDF::Page& page) {
    std::string out;
    for (std::size_t i = 0; i < page.size(); ++i) out += (i ? "\n" : "") + page[i];
    return out;
}

// Read from the clock the file stamps itself with; std::time reads a coarser one.
std::string local_date_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    // The stamp is 14 digits plus the terminator, which fits in 16. Its fixed width, from year
    // down to second, lets the caller compare stamps as plain strings.
    std::array<char, 16> digits{};
    std::strftime(digits.data(), digits.size(), "%Y%m%d%H%M%S", &local);
    return digits.data();
}

struct ToolRun {
    int status;
    std::string output;
};

// Runs a shell command and returns its exit code with standard output and error mixed in one
// string, so diagnostics can be searched and shown on failure. A status of -1 means the pipe could
// not be opened or the command did not exit normally.
ToolRun run_tool(const std::string& command) {
    ToolRun result{-1, {}};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_tool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Gives each test a folder of its own, removed afterwards, so tests can count files or reuse the
// same names without meeting each other's output. The drawing helpers are shared so that the held
// and the streamed document receive the same operations.
class PdfSave : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "veldan-pdf-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // `pattern` holds the real folder name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Page k of three as the job report draws it, without its footer.
    static void draw_page(PDF& pdf, int k) {
        pdf.new_page();
        pdf.rect(0, PAGE_H - 62, PAGE_W, 62, {0.07, 0.09, 0.12});
        pdf.text(40, PAGE_H - 33, "VELDAN", 20, Font::F2, {1, 1, 1});
        pdf.text(40, 700, "Relatório — página " + std::to_string(k), 11);
        pdf.line(40, 690, PAGE_W - 40, 690);
        // Only the last page uses F3, right alignment and characters that need escaping, so the
        // tests can also tell whether content ended up on the wrong page.
        if (k == 3) {
            pdf.text_right(549.28, 600, "Cópias (ok) \\ 3/3", 8, Font::F2, {0, 0.55, 0.28});
            pdf.text(46, 580, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 5.4, Font::F3);
        }
    }

    static void draw_footer(PDF& pdf, int k) { pdf.text(40, 24, "Página " + std::to_string(k) + " de 3", 7.5); }

    // Three pages as the job report draws them, with a footer added to every page at the end.
    static void draw_three_pages(PDF& pdf) {
        for (int k = 1; k <= 3; ++k) draw_page(pdf, k);
        // The footers wait until all pages exist, since adding a page may move the earlier ones in
        // memory and leave a pointer in `ops` dangling. Each footer ends up as the last operation
        // of its page, the order the streamed version must repeat.
        for (std::size_t i = 0; i < pdf.pages.size(); ++i) {
            pdf.ops = &pdf.pages[i];
            draw_footer(pdf, static_cast<int>(i + 1));
        }
    }

    fs::path dir_;
};

TEST_F(PdfSave, ThreePageDocumentHasTheExpectedLayout) {
    PDF pdf;
    draw_three_pages(pdf);
    // Taken on both sides of the save, these stamps bound the creation date checked at the end
    // without needing a fixed clock.
    const std::string before = local_date_now();
    const fs::path path = dir_ / "relatorio.pdf";
    EXPECT_EQ(pdf.save(path), path);
    const std::string after = local_date_now();
    const std::string file = read_file(path);

    // The second line is a comment with four bytes above 127, the usual PDF sign to tools that the
    // file holds binary data. The header is 9 + 6 = 15 bytes, so object 1 must start at offset 15.
    const std::string header = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    ASSERT_EQ(file.substr(0, header.size()), header);

    // The trailer closes the file and points at the cross-reference table.
    const std::size_t before_xref = file.rfind("\nxref\n");
    ASSERT_NE(before_xref, std::string::npos);
    const std::size_t xref = before_xref + 1;
    // Size 13 is the twelve objects plus the free entry 0: catalog, page tree, three fonts, a
    // content stream and a page object for each of three pages, and the info object, 2 + 3 + 6 + 1
    // = 12.
    const std::string trailer = "trailer\n<< /Size 13 /Root 1 0 R /Info 12 0 R >>\nstartxref\n" +
                                std::to_string(xref) + "\n%%EOF\n";
    ASSERT_GE(file.size(), trailer.size());
    EXPECT_EQ(file.substr(file.size() - trailer.size()), trailer);

    // 13 entries of exactly 20 bytes, then the trailer.
    const std::string table_head = "xref\n0 13\n0000000000 65535 f \n";
    ASSERT_EQ(file.substr(xref, table_head.size()), table_head);
    const std::size_t entries = xref + table_head.size();
    ASSERT_EQ(file.size() - trailer.size(), entries + 12 * 20);
    const std::regex entry_form("(\\d{10}) 00000 n \n");
    std::vector<std::size_t> offsets;
    for (int n = 1; n <= 12; ++n) {
        // `table_head` already includes entry 0, so entry n starts (n - 1) × 20 bytes after it.
        // The 20 are ten digits, a space, five digits, a space, the letter, a space and a newline.
        const std::string entry = file.substr(entries + (n - 1) * 20, 20);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(entry, match, entry_form)) << entry;
        offsets.push_back(std::stoul(match[1]));
    }

    // Every object sits where its entry says, in number order, one right after the other.
    ASSERT_EQ(offsets.front(), header.size());
    std::vector<std::string> bodies;
    for (int n = 1; n <= 12; ++n) {
        const std::size_t start = offsets[n - 1];
        // An object ends where the next begins, and the last one ends at the table, so a gap or
        // overlap between objects breaks the opening or closing check.
        const std::size_t end = n < 12 ? offsets[n] : xref;
        const std::string opening = std::to_string(n) + " 0 obj\n";
        const std::string closing = "\nendobj\n";
        ASSERT_LT(start, end);
        ASSERT_EQ(file.substr(start, opening.size()), opening);
        ASSERT_EQ(file.substr(end - closing.size(), closing.size()), closing);
        bodies.push_back(file.substr(start + opening.size(), end - closing.size() - start - opening.size()));
    }

    EXPECT_EQ(bodies[0], "<< /Type /Catalog /Pages 2 0 R >>");
    EXPECT_EQ(bodies[1], "<< /Type /Pages /Count 3 /Kids [7 0 R 9 0 R 11 0 R] >>");
    EXPECT_EQ(bodies[2], "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    EXPECT_EQ(bodies[3], "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
    EXPECT_EQ(bodies[4], "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
    for (int k = 0; k < 3; ++k) {
        // `contents` is the object number of the page's stream, and the page object is the next
        // number. As `bodies` counts from 0, object n is bodies[n - 1]: for k = 0 the stream is
        // object 6 in bodies[5] and the page is object 7 in bodies[6].
        const int contents = 6 + 2 * k;
        EXPECT_EQ(bodies[contents],
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R "
                  "/F2 4 0 R /F3 5 0 R >> >> /Contents " +
                      std::to_string(contents) + " 0 R >>");

        const std::string& stream = bodies[contents - 1];
        std::smatch match;
        const std::regex stream_head("<< /Length (\\d+) /Filter /FlateDecode >>\nstream\n");
        // The match is tied to the start of the body but may stop before its end, because
        // compressed bytes follow the stream header.
        ASSERT_TRUE(std::regex_search(stream, match, stream_head, std::regex_constants::match_continuous));
        const std::string data = stream.substr(match.length(0));
        const std::size_t length = std::stoul(match[1]);
        ASSERT_EQ(data.size(), length + std::string("\nendstream").size());
        EXPECT_EQ(data.substr(length), "\nendstream");
        // Checks the content and then the exact compressed bytes, which also pins the compression
        // level. Both need save to leave the drawn pages in `pdf.pages`.
        EXPECT_EQ(decompressed(data.substr(0, length)), joined(pdf.pages[k]));
        EXPECT_EQ(data.substr(0, length), compressed_default(joined(pdf.pages[k])));
    }

    std::smatch info;
    ASSERT_TRUE(std::regex_match(bodies[11], info,
                                 std::regex("<< /Producer \\(VELDAN Zud Iriza\\) /CreationDate \\(D:(\\d{14})\\) >>")))
        << bodies[11];
    EXPECT_GE(info[1].str(), before);
    EXPECT_LE(info[1].str(), after);
}

TEST_F(PdfSave, PagesStreamedAsTheyAreDrawnGiveTheSameFile) {
    const auto held = [] {
        PDF pdf;
        draw_three_pages(pdf);
        return pdf.bytes();
    };
    // Each page leaves as soon as the next one starts; the footers of the held document are
    // drawn on each page before it leaves.
    const auto streamed = [] {
        std::string file;
        // The page count is given at the start because the page tree, object 2, is written ahead
        // of the pages and already lists their number and object references.
        PdfStream stream(3, [&](std::string_view piece) { file.append(piece); });
        PDF pdf;
        for (int k = 1; k <= 3; ++k) {
            draw_page(pdf, k);
            draw_footer(pdf, k);
            pdf.flush([&](const PDF::Page& page) { stream.page(page); });
        }
        stream.finish();
        return file;
    };
    // Both builders are passed as callables, not as finished strings: the creation date counts
    // seconds, so files built in different seconds would differ in those digits.
    const auto [a, b] = testing::made_together(held, streamed);
    EXPECT_EQ(a, b);
}

// One page too few and one too many must both be refused by finish. The calls to page stand
// outside the expectation, so the extra page itself must be accepted without an exception.
TEST(PdfStreamPages, AnotherCountOfPagesThanAnnouncedIsRefused) {
    for (const int pages : {1, 3}) {
        PdfStream stream(2, [](std::string_view) {});
        for (int k = 0; k < pages; ++k) stream.page({"0 0 0 rg 0 0 1 1 re f"});
        EXPECT_THROW(stream.finish(), std::logic_error) << pages;
    }
}

TEST_F(PdfSave, ThreePageDocumentPassesQpdfCheck) {
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    PDF pdf;
    draw_three_pages(pdf);
    const fs::path path = pdf.save(dir_ / "relatorio.pdf");

    const ToolRun check = run_tool("qpdf --check '" + path.string() + "'");
    // qpdf can repair a damaged file and still report on it, so the output is also searched for
    // warnings and for any mention of rebuilding the cross-reference table.
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("reconstruct"), std::string::npos) << check.output;

    const ToolRun pages = run_tool("qpdf --show-npages '" + path.string() + "'");
    EXPECT_EQ(pages.output, "3\n");
}

TEST_F(PdfSave, ThreePageDocumentTextReadsBack) {
    if (!have_tool("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    PDF pdf;
    draw_three_pages(pdf);
    const fs::path path = pdf.save(dir_ / "relatorio.pdf");

    for (int k = 1; k <= 3; ++k) {
        const std::string page = std::to_string(k);
        // The same number as first and last page limits the extraction to one page, and the final
        // dash sends the text to standard output. Accented words coming back as UTF-8 show that
        // the written bytes and the declared font encoding agree.
        const ToolRun text = run_tool("pdftotext -enc UTF-8 -f " + page + " -l " + page + " '" + path.string() + "' -");
        ASSERT_EQ(text.status, 0) << text.output;
        EXPECT_NE(text.output.find("VELDAN"), std::string::npos) << text.output;
        EXPECT_NE(text.output.find("Relatório — página " + page), std::string::npos) << text.output;
        EXPECT_NE(text.output.find("Página " + page + " de 3"), std::string::npos) << text.output;
        const bool last = k == 3;
        // Comparing the search result with `last` demands the text on page 3 and its absence on
        // the other two.
        EXPECT_EQ(text.output.find("Cópias (ok) \\ 3/3") != std::string::npos, last) << text.output;
        EXPECT_EQ(text.output.find("e3b0c44298fc1c149afbf4c8996fb924") != std::string::npos, last) << text.output;
    }
}

TEST_F(PdfSave, EmptyPagesAndScratchDrawingAreHandled) {
    PDF pdf;
    pdf.text(0, 0, "never saved");
    pdf.new_page();
    const fs::path path = pdf.save(dir_ / "vazio.pdf");
    const std::string file = read_file(path);
    EXPECT_EQ(file.find("never saved"), std::string::npos);
    EXPECT_NE(file.find("<< /Type /Pages /Count 1 /Kids [7 0 R] >>"), std::string::npos);
    const std::string empty_stream = compressed_default("");
    // A page without operations still gets a stream object, whose Length is the size of the
    // compressed form and not 0. With one page, the stream is object 6 and the page object 7.
    EXPECT_NE(file.find("6 0 obj\n<< /Length " + std::to_string(empty_stream.size()) +
                        " /Filter /FlateDecode >>\nstream\n" + empty_stream + "\nendstream\nendobj\n"),
              std::string::npos);
    // The skip comes after the byte checks, so those run even where qpdf is not installed.
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const ToolRun check = run_tool("qpdf --check '" + path.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(PdfSave, ReplacesAnExistingFileAndLeavesNoTemporary) {
    const fs::path path = dir_ / "relatorio.pdf";
    write_file(path, "an older report");
    PDF pdf;
    pdf.new_page();
    pdf.text(40, 700, "novo");
    pdf.save(path);
    EXPECT_EQ(read_file(path).substr(0, 8), "%PDF-1.4");
    EXPECT_FALSE(fs::exists(dir_ / "relatorio.pdf.tmp"));
    // Exactly one entry in the folder means that the old file was replaced and that no working
    // file under any other name was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PdfSave, CreatesMissingFolders) {
    const fs::path path = dir_ / "relatorios_pdf" / "2024" / "VELDAN_RELATORIO_0123456789ab.pdf";
    PDF pdf;
    pdf.new_page();
    EXPECT_EQ(pdf.save(path), path);
    EXPECT_EQ(read_file(path).substr(0, 8), "%PDF-1.4");
}

// A bare file name has an empty parent path, which must not be treated as a folder to create.
TEST_F(PdfSave, PathWithoutFolderIsRelativeToTheWorkingDirectory) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    PDF pdf;
    pdf.new_page();
    // The expectation catches an exception, so the next line still restores the working directory.
    // That setting belongs to the whole process, and later tests would otherwise run from a folder
    // that the teardown removes.
    EXPECT_NO_THROW(pdf.save("relatorio.pdf"));
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(dir_ / "relatorio.pdf"));
    EXPECT_FALSE(fs::exists(dir_ / "relatorio.pdf.tmp"));
}

TEST_F(PdfSave, FailuresCarryTheSystemMessage) {
    PDF pdf;
    pdf.new_page();

    // A file where a folder should be.
    write_file(dir_ / "ocupado", "x");
    try {
        pdf.save(dir_ / "ocupado" / "relatorio.pdf");
        ADD_FAILURE() << "saved below a file";
    } catch (const std::system_error& error) {
        // The error code is compared with the portable condition, and the text with the system's
        // own message for ENOTDIR, so the check does not depend on the wording of one platform.
        EXPECT_EQ(error.code(), std::errc::not_a_directory) << error.what();
        EXPECT_NE(std::string(error.what()).find(std::system_category().message(ENOTDIR)), std::string::npos)
            << error.what();
    }

    // The move fails when the target is a folder with content: the written temporary stays.
    fs::create_directories(dir_ / "pasta.pdf" / "dentro");
    // The same document is saved again after the failed attempt above, so a failure must leave its
    // pages usable. The temporary sits beside the target under the target's name plus ".tmp", and
    // the folder in the way must keep its content.
    EXPECT_THROW(pdf.save(dir_ / "pasta.pdf"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir_ / "pasta.pdf" / "dentro"));
    EXPECT_EQ(read_file(dir_ / "pasta.pdf.tmp").substr(0, 8), "%PDF-1.4");
}

}  // namespace
}  // namespace veldan::reports
