// The bar lines of veldan-cli backup, as text: what a terminal of a given size gets to draw.
#include <gtest/gtest.h>

#include "cli/job_display.hpp"
#include "cli/terminal_text.hpp"
#include "core/json.hpp"

namespace veldan::cli {
namespace {

using core::Json;

// The cases pair text with the columns it takes, which is neither its bytes nor its code points.
// An ideograph or an emoji takes two columns, so "写真" gives 4, while a combining mark or a
// zero-width space adds none. An empty string gives 0.
TEST(TerminalText, ColumnsAreWhatATerminalDraws) {
    struct ColumnCase {
        std::string text;
        std::size_t columns;
    };
    const std::vector<ColumnCase> cases = {
        {"IMG_0001.JPG", 12},
        {"Ação", 4},
        {"Ac\xcc\xa7\xc3\xa3o", 4},  // decomposed, as some cameras and macOS write it
        {"写真", 4},
        {"😀", 2},
        {"a\xe2\x80\x8b" "b", 2},  // a zero-width space
        {"\xff\xfe", 2},            // not UTF-8: one U+FFFD each
        {"a\nb", 4},                 // as "a^Jb"
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(display_columns(c.text), c.columns) << c.text;
}

TEST(TerminalText, ControlCharactersAreShownNotObeyed) {
    // A control byte is shown as a caret and the character 0x40 away from it: 0x0A becomes ^J
    // (0x4A), 0x1B becomes ^[ and 0x7F becomes ^?. U+009B, a control character above ASCII,
    // becomes U+FFFD. The literals are split because a hex escape would swallow a following "d" or
    // "e" as another digit.
    EXPECT_EQ(printable("a\nb\tc\x1b[2J\x7f" "d\xc2\x9b" "e"), "a^Jb^Ic^[[2J^?d\xef\xbf\xbd" "e");
    EXPECT_EQ(printable("Ação 写真"), "Ação 写真");
}

TEST(TerminalText, TextIsCutToItsColumnsNeverInsideACharacter) {
    struct FitCase {
        std::string text;
        std::size_t columns;
        std::string start;
        std::string end;
    };
    // The ellipsis of fit_end takes one column of the budget, while fit_start adds none. "写真写真" in
    // 5 columns keeps two ideographs at the start, since a third would need 6, and at the end the
    // ellipsis plus two ideographs fill exactly 5.
    const std::vector<FitCase> cases = {
        {"curto.jpg", 20, "curto.jpg", "curto.jpg"},
        {"abcdefghij", 5, "abcde", "…ghij"},
        {"写真写真", 5, "写真", "…写真"},
        // The mark stays with its letter, at either end.
        {"Ac\xcc\xa7" "ao", 2, "Ac\xcc\xa7", "…o"},
        {"xxc\xcc\xa7", 2, "xx", "…c\xcc\xa7"},
        // A control character is kept or cut whole, with the two columns that show it.
        {"ab\x1b" "cd", 5, "ab\x1b" "c", "…\x1b" "cd"},
        {"ab\x1b" "cd", 4, "ab\x1b", "…cd"},
        {"abc", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.columns));
        EXPECT_EQ(fit_start(c.text, c.columns), c.start);
        EXPECT_EQ(fit_end(c.text, c.columns), c.end);
        // Both functions return the control characters raw, so the width that counts is the one
        // after printable has spelled them out. For "ab^[cd" in 4 columns the end is "…cd", 3
        // columns wide, because keeping the escape too would take 5.
        EXPECT_LE(display_columns(printable(fit_end(c.text, c.columns))), c.columns);
    }
}

// Builds the smallest running job that the display tests share, and single tests then overwrite
// fields of it. One byte is left at 123456789 bytes a second, which shows as 117,7 MB/s (123456789
// / 1048576) and as one second left.
Json view_with(const std::string& current_file, const std::vector<std::string>& roots,
               const std::string& folder = "Evento") {
    Json destinations = Json::object();
    // Every destination stands at 5 of 64 GiB. The ULL matters, since 5 << 30 does not fit in an
    // int. The order of the roots must survive up to the drawn lines: a later test expects
    // disco_um before disco_dois, which sorting by name would swap.
    for (const auto& root : roots) destinations[root] = Json{{"done", 5ULL << 30}, {"total", 64ULL << 30}};
    return Json{{"state", "DISTRIBUTING"},
                {"folder", folder},
                {"progress",
                 {{"stage_percent", 42.5},
                  {"bytes_done", 1},
                  {"bytes_total", 2},
                  {"destinations", destinations},
                  {"current_file", current_file},
                  {"speed_bps", 123456789}}}};
}

// A line as wide as the terminal or wider wraps onto a second row, and the redraw, which goes
// up one row per line, then leaves pieces of old bars on the screen.
TEST(ProgressLines, EveryLineFitsInOneRowOfTheTerminal) {
    const std::string long_root = "/media/operador/DISCO EXTERNO Ação 写真/" + std::string(150, 'p');
    // Besides an ordinary view, these hold what could break the width: names longer than any
    // tested terminal, wide ideographs, decomposed accents, control characters in a file and in a
    // root, and a queued job with no progress object at all.
    const std::vector<Json> views = {
        view_with("DCIM/100CANON/IMG_0001.JPG", {"/mnt/b"}),
        view_with("DCIM/" + std::string(200, 'x') + ".MOV", {long_root, "/mnt/c"}),
        view_with("DCIM/写真写真写真写真写真写真写真写真写真写真写真写真写真写真写真写真写真写真写真.JPG", {long_root}),
        view_with("DCIM/Cerimo\xcc\x82nia e recepc\xcc\xa7" "a\xcc\x83o do casamento de Ana e Rui.MP4", {}),
        view_with("DCIM/escape\x1b[2J\nlinha.JPG", {"/mnt/\x1b[31mvermelho"}),
        Json{{"state", "QUEUED"}},
    };
    for (const std::size_t columns : {200u, 80u, 40u, 20u, 8u, 1u}) {
        for (const auto& view : views) {
            SCOPED_TRACE(std::to_string(columns) + " columns, " + view.dump());
            const auto lines = progress_lines(view, {columns, 24});
            // Without this check an empty result would skip the loop below and pass.
            ASSERT_FALSE(lines.empty());
            for (const auto& line : lines) {
                // A line stays at least one column short of the terminal, so 80 columns allow 79.
                // On a one-column terminal that rule would demand an empty line, so the bound is
                // raised to 2 there and one column may be drawn.
                EXPECT_LT(display_columns(line), std::max<std::size_t>(columns, 2)) << line;
                EXPECT_EQ(line, printable(line)) << "no control character reaches the terminal";
            }
        }
    }
}

TEST(ProgressLines, AWideTerminalShowsTheWholeOfIt) {
    // Two destinations give four lines: the state, the file, and one bar for each root. The
    // stage_percent of 42.5 reaches the bar as the fraction 0.425 and the text with a decimal
    // comma.
    const auto lines = progress_lines(view_with("DCIM/Ação/IMG_0001.JPG", {"/mnt/b", "/mnt/c"}), {80, 24});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Distribuindo " + progress_bar(0.425, 30) + "  42,5%  117,7 MB/s  faltam 1 s");
    EXPECT_EQ(lines[1], "  arquivo: DCIM/Ação/IMG_0001.JPG");
    EXPECT_EQ(lines[2], "  " + progress_bar(5.0 / 64, 20) + " 5,0 GB de 64,0 GB  /mnt/b");
}

TEST(ProgressLines, ANarrowTerminalKeepsTheEndOfTheNameAndShorterBars) {
    const auto lines = progress_lines(view_with("DCIM/" + std::string(100, 'x') + "_IMG_0042.JPG", {"/mnt/b"}), {40, 24});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("Distribuindo [")) << lines[0];
    // At 40 columns a part of the line is dropped as a whole and never cut in the middle, so the
    // speed is the last thing left on it.
    EXPECT_TRUE(lines[0].ends_with("117,7 MB/s")) << lines[0] << ": the time left goes whole";
    EXPECT_TRUE(lines[1].starts_with("  arquivo: …")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("_IMG_0042.JPG")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("/mnt/b")) << lines[2];
}

// Every backup folder of a job ends in the job's folder name; the destinations differ.
TEST(ProgressLines, ANarrowTerminalTellsTheBackupFoldersApartByTheirDestination) {
    const std::string folder = "Casamento de Ana e Rui, cerimônia e festa";
    // The job's folder is passed to view_with as well, because the display can only leave out the
    // shared ending of the roots when it matches the view's "folder" field. What remains then ends
    // in the part that differs.
    const auto lines = progress_lines(
        view_with("a.jpg", {"/media/operador/disco_um/" + folder, "/media/operador/disco_dois/" + folder}, folder),
        {40, 24});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2].ends_with("/disco_um")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("/disco_dois")) << lines[3];
}

TEST(ProgressLines, EachMovingCopyShowsItsSpeedAndTimeLeft) {
    // The third argument maps a root to its speed in bytes a second. For /mnt/b, 59 GiB are left
    // at 100 MiB a second: 60416 / 100 is about 604 seconds, shown as 10 min. /mnt/c has no entry,
    // so its line carries neither speed nor time.
    const auto lines = progress_lines(view_with("a.jpg", {"/mnt/b", "/mnt/c"}), {100, 24}, {{"/mnt/b", 100.0 * (1 << 20)}});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "  " + progress_bar(5.0 / 64, 20) + " 5,0 GB de 64,0 GB  100,0 MB/s  faltam 10 min  /mnt/b");
    EXPECT_EQ(lines[3], "  " + progress_bar(5.0 / 64, 20) + " 5,0 GB de 64,0 GB  /mnt/c") << "not seen moving yet";
}

// The time left covers the phases still to come: a distribution's final check.
TEST(ProgressLines, TheTimeLeftIsTheWholeJobs) {
    auto view = view_with("a.jpg", {});
    view["progress"]["bytes_done"] = 0;
    // Sixty times the speed is exactly 60 seconds of work, shown as 1 min.
    view["progress"]["bytes_total"] = 60 * 123456789ULL;
    view["progress"]["speed_bps"] = 123456789;
    EXPECT_TRUE(progress_lines(view, {120, 24})[0].ends_with("faltam 1 min")) << progress_lines(view, {120, 24})[0];
    // The same amount again after this phase makes 120 seconds. The words "no total" appear only
    // now that the figure covers more than the running phase.
    view["work_after_phase"] = 60 * 123456789ULL;
    EXPECT_TRUE(progress_lines(view, {120, 24})[0].ends_with("faltam 2 min no total")) << progress_lines(view, {120, 24})[0];
}

// The final screen answers the operator's questions in the window's own words.
TEST(ClosingLines, StateCauseCopiesCardAndTime) {
    // An empty cause leaves no "Causa" line behind, and the card's verdict gains the full stop it
    // lacks. The 185 seconds read as 3 min 05 s, with the seconds padded to two digits, and
    // 1048576 bytes a second as 1,0 MB/s.
    const Json done{{"state", "VERIFIED"},
                    {"detail", "Todos os destinos conferidos."},
                    {"cause", ""},
                    {"verdict", {{"card", "Pode retirar e formatar o cartão"}, {"copies", "2 cópias verificadas: 2 destinos"}}},
                    {"duration_s", 185},
                    {"average_bps", 1048576}};
    EXPECT_EQ(closing_lines(done),
              (std::vector<std::string>{"Estado final: VERIFIED", "Todos os destinos conferidos.",
                                        "Cópias: 2 cópias verificadas: 2 destinos",
                                        "Cartão: Pode retirar e formatar o cartão.",
                                        "Duração: 3 min 05 s · média de 1,0 MB/s"}));
    // A null average drops that half of the duration line, and a duration under a minute is given
    // in seconds alone.
    const Json failed{{"state", "ERROR"},
                      {"detail", "Uma ou mais cópias falharam."},
                      {"cause", "Cartão desconectado durante a leitura de A.MOV — reconecte e tente de novo com Retomar falha."},
                      {"verdict", {{"card", "NÃO retire o cartão: o backup falhou"}, {"copies", "Nenhuma cópia verificada"}}},
                      {"duration_s", 12},
                      {"average_bps", nullptr}};
    EXPECT_EQ(closing_lines(failed),
              (std::vector<std::string>{
                  "Estado final: ERROR", "Uma ou mais cópias falharam.",
                  "Causa: Cartão desconectado durante a leitura de A.MOV — reconecte e tente de novo com Retomar falha.",
                  "Cópias: Nenhuma cópia verificada", "Cartão: NÃO retire o cartão: o backup falhou.", "Duração: 12 s"}));
}

TEST(ProgressLines, TheFileLineCountsTheFilesOfTheRun) {
    auto view = view_with("DCIM/IMG_0003.JPG", {"/mnt/b"});
    // The index counts from one and is printed as it stands. The other tests leave both fields out
    // and get the plain "arquivo:" label.
    view["progress"]["file_index"] = 3;
    view["progress"]["file_total"] = 14;
    EXPECT_EQ(progress_lines(view, {80, 24})[1], "  arquivo 3 de 14: DCIM/IMG_0003.JPG");
}

TEST(ProgressLines, TimeLeftInTheUnitsAnOperatorReads) {
    struct Case {
        double bytes;
        double speed;
        const char* shown;
    };
    // A tenth of a second still shows as 1 s, never 0. From minutes on the value is rounded, so
    // 179 seconds give 3 min, and 3900 seconds give 1 h 05 min. A speed of zero must not divide: 5
    // bytes then count as 5 seconds.
    for (const Case& c : {Case{10, 100, "faltam 1 s"}, Case{4200, 100, "faltam 42 s"}, Case{17900, 100, "faltam 3 min"},
                          Case{390000, 100, "faltam 1 h 05 min"}, Case{5, 0, "faltam 5 s"}}) {
        EXPECT_EQ(time_left(c.bytes, c.speed), c.shown) << c.bytes << " at " << c.speed;
    }
}

TEST(ProgressLines, FewerLinesThanTheRowsAboveTheCursor) {
    const auto view = view_with("a.jpg", {"/mnt/b", "/mnt/c", "/mnt/d", "/mnt/e"});
    // Four destinations plus the state and file lines make six. They do not fit above the cursor
    // in a terminal of 4 rows, where two lines remain, and even a single row still gets one line.
    EXPECT_EQ(progress_lines(view, {80, 24}).size(), 6u);
    EXPECT_EQ(progress_lines(view, {80, 4}).size(), 2u);
    EXPECT_EQ(progress_lines(view, {80, 1}).size(), 1u);
}

}  // namespace
}  // namespace veldan::cli
