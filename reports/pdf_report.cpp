// Where everything of the client PDF goes: page header, headline, identification, destination
// table, file list, note and footers.
#include "reports/pdf_report.hpp"

#include "core/text.hpp"
#include "reports/pdf_report_fields.hpp"
#include "reports/wording.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

namespace veldan::reports {
namespace {

// Lays out one job's PDF from rows already reduced to a Content, and hands the finished pages
// either to a byte sink or to a PDF that keeps them. The reports' rows are read while the Content
// is built; after that the same Content is laid out twice, first to count the pages and then to
// draw them with footers that name that count. The layout walks down the page with one vertical
// cursor and breaks to a new page when a piece no longer fits. Each page that ends is reported to
// a callback, which draws the footer and, when streaming, passes the page on at once. Both runs
// must therefore break at the same places, so what decides the breaks has to come from the Content
// alone.
constexpr double CONTENT_W = PAGE_W - 2 * MARGIN;
constexpr double RIGHT = PAGE_W - MARGIN;
// Where the file table's last column ends, inside its shaded rows.
constexpr double COUNT_RIGHT = PAGE_W - MARGIN - 6;
// Content may run down to here; the footer lives below.
constexpr double BOTTOM = MARGIN + 30;

constexpr Color WHITE{1, 1, 1};
constexpr Color TEXT{0.1, 0.1, 0.1};

constexpr Color grey(double level) { return {level, level, level}; }

constexpr std::string_view NO_FOLDER = "Sem pasta de evento";
constexpr std::string_view NOT_COPIED = "não copiado";
constexpr std::string_view NOTE =
    "Cada cópia marcada como verificada foi relida do destino e seu SHA-256 coincide com o da origem. Isso "
    "comprova que os bytes copiados são idênticos aos lidos do cartão no momento do backup; não avalia a saúde "
    "futura dos discos nem o conteúdo artístico dos arquivos. Os arquivos originais não foram alterados, "
    "renomeados ou apagados.";
constexpr std::string_view EVERY_MANIFEST =
    " Manifestos JSON/CSV com todos os registros acompanham cada pasta de destino.";
// Both manifest sentences begin with a blank because they are appended to NOTE, and this one ends
// in a colon because the folder names follow it.
constexpr std::string_view SOME_MANIFESTS =
    " Manifestos JSON/CSV com todos os registros acompanham as pastas de destino, exceto: ";

// A job that ended without doing all it set out to do says why, under its headline.
bool stopped_short(std::string_view state) {
    // States left out, such as COPIED, PAUSED or the running ones, get no reason on the page even
    // when the job view holds a detail text.
    return state == "ERROR" || state == "DISTRIBUTION_ERROR" || state == "CHECK_ERROR" || state == "CANCELLED" ||
           state == "INTERRUPTED";
}

// What the pages show, worked out from the reports' rows before the first page is drawn.
struct Content {
    // The job, the reports and the labels are borrowed, so whatever the caller passed in must
    // outlive the Content and every layout made from it.
    const core::Json& job;
    std::span<const EngineReport> reports;
    std::vector<DestinationLine> lines;
    FileList entries;
    // The job's own folders when known: a folder in two reports is still one destination.
    std::size_t destination_count = 0;
    // The drive label of each backup folder, when known.
    const std::map<std::string, std::string>& labels;
    // The backup folders left without a manifest: never reached, or their manifest not written.
    std::vector<std::string> without_manifest;
};

// The one place that reads the reports' rows. Later steps use only the report heads and the
// results kept here, so laying the document out twice does not read the rows again.
Content content_of(const core::Json& job, std::span<const EngineReport> reports, const JobPlan& plan) {
    Content content{job, reports, destination_lines(reports, plan), file_entries(reports, plan), 0, plan.labels, {}};
    // A folder found in both a primary and a secondary report gives two lines; with a plan of
    // three folders the headline still says three. Without a plan the lines themselves are
    // counted.
    content.destination_count = plan.backup_folders.empty() ? content.lines.size() : plan.backup_folders.size();
    std::set<std::string> unsaved;
    for (const EngineReport& report : reports) {
        // A head without this list, or with something other than an array there, adds nothing, and
        // entries that are not strings are skipped.
        const core::Json* roots = fields::member(*report.head, "unsaved_manifests");
        if (!roots || !roots->is_array()) continue;
        for (const auto& root : *roots) {
            if (root.is_string()) unsaved.insert(root.get<std::string>());
        }
    }
    // In the order of the destination table, each folder once.
    for (const DestinationLine& line : content.lines) {
        const bool missing = !line.reached || unsaved.contains(line.root);
        auto& listed = content.without_manifest;
        if (missing && std::find(listed.begin(), listed.end(), line.root) == listed.end()) listed.push_back(line.root);
    }
    return content;
}

// Called on each page once its content is drawn, with the page's number from 1; drawing still
// goes to that page.
using PageDone = std::function<void(std::size_t number)>;

// Draws from top to bottom with y_ as the baseline of the next piece. PDF coordinates grow
// upwards, so moving down means subtracting. page_header(true) has to come first, since it opens
// the page and sets y_, and finish() last, since no later page would report the final one as done.
class Layout {
public:
    Layout(PDF& pdf, const core::Json& job, PageDone page_done)
        : pdf_(pdf), job_(job), page_done_(std::move(page_done)) {}

    void page_header(bool first) {
        // The page being left is reported before new_page, while drawing still goes to it; the
        // other way round its footer would land on the new page.
        end_page();
        pdf_.new_page();
        ++pages_;
        pdf_.rect(0, PAGE_H - 62, PAGE_W, 62, DARK);
        pdf_.text(40, PAGE_H - 33, "VELDAN", 20, Font::F2, WHITE);
        pdf_.text(40 + text_width("VELDAN", 20, Font::F2) + 6, PAGE_H - 33, "ZUD IRIZA", 9, Font::F1, grey(0.75));
        pdf_.text(40, PAGE_H - 50, "Relatório de backup e verificação SHA-256", 9, Font::F1, grey(0.8));
        pdf_.text_right(RIGHT, PAGE_H - 33, fit_start(folder(), 240, 11, Font::F2), 11, Font::F2, WHITE);
        pdf_.text_right(RIGHT, PAGE_H - 50, "Trabalho " + fields::text(job_, "id"), 8.5, Font::F1, grey(0.8));
        // The headline box rises 6 above y_, so its top edge on the first page sits at PAGE_H -
        // 84, the height where the first baseline of later pages lies.
        y_ = first ? PAGE_H - 90 : PAGE_H - 84;
    }

    void headline_box(const Headline& head, std::size_t destination_count) {
        pdf_.rect(40, y_ - 34, CONTENT_W, 40, grey(0.97), head.color);
        pdf_.rect(40, y_ - 34, 5, 40, head.color);
        pdf_.text(56, y_ - 10, head.title, 12, Font::F2, head.color);
        const core::Json* files = fields::member(job_, "total_files");
        const core::Json* bytes = fields::member(job_, "total_bytes");
        // Missing totals are shown as zero files and "0 B" rather than left out.
        const std::string detail = counted(files ? fields::count(*files) : 0, "arquivo", "arquivos") + " · " +
                                   human(bytes ? *bytes : core::Json()) + " · " +
                                   counted(destination_count, "destino", "destinos") +
                                   " · estado: " + state_label(fields::text(job_, "state"));
        pdf_.text(56, y_ - 25, detail, 8.5, Font::F1, GREY);
        // The box ends 34 below the old baseline, which leaves 22 down to the next one.
        y_ -= 56;
    }

    // Why a job that stopped short did: the cause of its failure, or its own summary.
    void reason() {
        const std::string state = fields::text(job_, "state");
        if (!stopped_short(state)) return;
        std::string why = fields::text(job_, "cause");
        if (why.empty()) why = fields::text(job_, "detail");
        if (why.empty()) return;
        const bool cancelled = state == "CANCELLED";
        pdf_.text(40, y_, cancelled ? "POR QUE FOI CANCELADO" : "POR QUE FALHOU", 7.5, Font::F2, GREY);
        y_ -= 12;
        // Room is asked line by line, so a long cause runs on to the next page instead of crossing
        // the footer.
        for (const std::string& line : wrap(why, CONTENT_W, 9)) {
            need(12, nullptr);
            pdf_.text(40, y_, line, 9, Font::F1, cancelled ? TEXT : RED);
            y_ -= 12;
        }
        y_ -= 10;
    }

    // Each row is up to three fields drawn at the same y_; field() does not move the cursor, so
    // the subtraction after each row is what separates them.
    void identification(std::span<const EngineReport> reports) {
        section("Identificação");
        const double column = CONTENT_W / 3;
        field("CLIENTE / PRODUÇÃO", fields::text(job_, "client"), 40, column, Cut::end);
        field("RESPONSÁVEL", fields::text(job_, "operator"), 40 + column, column, Cut::end);
        field("PASTA / EVENTO", folder(), 40 + 2 * column, column, Cut::end);
        y_ -= 32;

        std::vector<const core::Json*> heads;
        for (const EngineReport& report : reports) heads.push_back(report.head);
        const JobSpan span = job_span(heads, fields::text(job_, "created"));
        field("INÍCIO", _when(span.started), 40, column);
        field("TÉRMINO", _when(span.finished), 40 + column, column);
        // An unknown duration is passed as empty text, which field() shows as a dash.
        field("DURAÇÃO", span.seconds ? duration_text(*span.seconds) : "", 40 + 2 * column, column);
        y_ -= 32;

        const bool master = fields::text(job_, "mode") == "master";
        field("MODO", master ? "Pasta principal + distribuição" : "Cópia direta", 40, column);
        // The card's bytes over the whole time: said only of a job that copied them all.
        const std::string state = fields::text(job_, "state");
        const core::Json* bytes = fields::member(job_, "total_bytes");
        // COPIED qualifies as well, because its bytes were all written even though the check is
        // still pending. The is_number test guards the get<double> below.
        const bool whole = (state == "VERIFIED" || state == "COPIED") && bytes && bytes->is_number();
        // A job that began and ended within the same second has a span of 0, which would divide by
        // zero. As an example, 1073741824 bytes over 8 seconds show as "128,0 MB/s".
        const bool timed = span.seconds && *span.seconds > 0;
        field("VELOCIDADE MÉDIA",
              whole && timed ? human(bytes->get<double>() / static_cast<double>(*span.seconds)) + "/s" : "",
              40 + column, column);
        y_ -= 32;

        field("ORIGEM", fields::text(job_, "source"), 40, CONTENT_W);
        y_ -= 34;
    }

    void destinations(const std::vector<DestinationLine>& lines, const std::map<std::string, std::string>& labels) {
        section("Destinos");
        destinations_header();
        // A folder not reached yet may still be; one the job will never reach is a failure.
        const bool running = job_running(fields::text(job_, "state"));
        for (const DestinationLine& line : lines) {
            // A sealed line moves down 11 + 11 + 16 = 38 and a plain one 16. Asking for all of it
            // at once keeps the seal texts on the same page as their folder.
            need(line.seal ? 38 : 16, &Layout::destinations_header);
            // The first matching case wins, and this default stays when files are missing and none
            // failed. With a total of 10, 8 verified and 2 pending read "Checagem pendente"; 5
            // verified, 2 pending and 3 missing stay "Incompleto". A single failed copy outranks
            // both.
            std::string_view label = "Incompleto";
            Color color = YELLOW;
            if (!line.reached) {
                label = "Não alcançado";
                color = running ? YELLOW : RED;
            } else if (line.correct()) {
                label = "Verificado";
                color = GREEN;
            } else if (line.failed > 0) {
                label = "Com falha";
                color = RED;
            } else if (line.pending > 0 && line.missing == 0) {
                label = "Checagem pendente";
            }
            // The drive's label first, the folder's path in the room left.
            double x = 46;
            if (const auto found = labels.find(line.root); found != labels.end() && !found->second.empty()) {
                const std::string label = fit_start(found->second, 120, 8.5, Font::F2);
                pdf_.text(x, y_, label, 8.5, Font::F2);
                x += text_width(label, 8.5, Font::F2) + 6;
            }
            // The path ends at 381 at the latest, 9 short of the count column at 390. A label 60
            // wide moves x to 112 and leaves 269 for the path.
            pdf_.text(x, y_, fit(line.root, 381 - x, 8.5, Font::F3), 8.5, Font::F3);
            pdf_.text(390, y_, std::to_string(line.verified) + " / " + std::to_string(line.total), 9);
            pdf_.text(470, y_, label, 9, Font::F2, color);
            if (line.seal) {
                // The root hash is what the next stop's tool shows of the folder: the client can
                // compare the two by eye.
                y_ -= 11;
                pdf_.text(46, y_, seal_text(*line.seal), 7.5, Font::F1, GREY);
                y_ -= 11;
                const std::string hashes =
                    "raiz: conteúdo " + line.seal->root_content + " · estrutura " + line.seal->root_structure;
                pdf_.text(46, y_, fit(hashes, CONTENT_W - 12, 6.5, Font::F3), 6.5, Font::F3, GREY);
            }
            pdf_.line(40, y_ - 5, RIGHT, y_ - 5);
            y_ -= 16;
        }
        y_ -= 8;
    }

    void files(const FileList& entries) {
        // The count includes files that only the plan names, since those have entries too.
        section("Arquivos (" + std::to_string(entries.size()) + ")");
        files_header();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ListedFile entry = entries[i];
            // This has to run before the shading and the texts, because a page break changes y_
            // and all of them are placed by it.
            need(14, &Layout::files_header);
            // Shading follows the index in the whole list, so the stripes do not restart on a new
            // page.
            if (i % 2 == 1) pdf_.rect(40, y_ - 4, CONTENT_W, 13, grey(0.975));
            pdf_.text(46, y_, fit(entry.key, 210, 8), 8);
            pdf_.text(262, y_, human(static_cast<double>(entry.size)), 8);
            // No copies means no report recorded one for this file, as with a file only the plan
            // names. "sem hash" is the other case: copies were recorded, but no row brought a
            // hash.
            if (entry.copies == 0) {
                pdf_.text(318, y_, NOT_COPIED, 5.4, Font::F3, RED);
            } else if (entry.sha256.empty()) {
                pdf_.text(318, y_, "sem hash", 5.4, Font::F3, RED);
            } else {
                pdf_.text(318, y_, entry.sha256, 5.4, Font::F3, GREY);
            }
            // Without the total > 0 test, an entry with 0/0 would count as complete and be green.
            const bool complete = entry.total > 0 && entry.ok == entry.total;
            pdf_.text_right(COUNT_RIGHT, y_, std::to_string(entry.ok) + "/" + std::to_string(entry.total), 8,
                            Font::F2, complete ? GREEN : RED);
            y_ -= 13;
        }
    }

    void note(const std::vector<std::string>& without_manifest) {
        section("Sobre esta verificação");
        std::string text(NOTE);
        if (without_manifest.empty()) {
            text += EVERY_MANIFEST;
        } else {
            text += std::string(SOME_MANIFESTS);
            // Two folders A and B end the note as "exceto: A, B.".
            for (std::size_t i = 0; i < without_manifest.size(); ++i) text += (i ? ", " : "") + without_manifest[i];
            text += ".";
        }
        // The text is wrapped only after the manifest sentence is joined on, so both flow as one
        // paragraph.
        for (const std::string& line : wrap(text, CONTENT_W, 8.5)) {
            need(12, nullptr);
            pdf_.text(40, y_, line, 8.5, Font::F1, GREY);
            y_ -= 12;
        }
    }

    // Ends the last page.
    void finish() { end_page(); }

private:
    using TableHeader = void (Layout::*)();

    std::string folder() const {
        std::string name = fields::text(job_, "folder");
        return name.empty() ? std::string(NO_FOLDER) : name;
    }

    // Starts a new page when `height` no longer fits above the footer, repeating the table
    // header of the table being drawn.
    void need(double height, TableHeader header) {
        // Landing exactly on BOTTOM still fits. With y_ 13 above BOTTOM, a height of 12 stays on
        // the page and 14 breaks. Callers that draw outside a table pass nullptr as the header.
        if (y_ - height >= BOTTOM) return;
        page_header(false);
        if (header) (this->*header)();
    }

    void section(const std::string& title) {
        // The title uses 6 + 20 = 26 of these 40, so at least 14 remain above BOTTOM once it is
        // drawn.
        need(40, nullptr);
        y_ -= 6;
        pdf_.text(40, y_, core::upper(title), 9, Font::F2, GREEN);
        pdf_.line(40, y_ - 5, RIGHT, y_ - 5, GREEN, 0.8);
        y_ -= 20;
    }

    // Where a value too long for its column loses its characters: a path keeps its end, a name
    // its start.
    enum class Cut { start, end };

    // Draws the label at y_ and the value 11 below it, leaving y_ alone so that neighbours can
    // share the row. The value is fitted to 8 less than its column, which keeps it apart from the
    // next one.
    void field(std::string_view label, const std::string& value, double x, double width, Cut cut = Cut::start) {
        pdf_.text(x, y_, label, 7.5, Font::F2, GREY);
        const std::string shown = value.empty() ? std::string(NO_VALUE) : value;
        const std::string fitted = cut == Cut::start ? fit(shown, width - 8, 9.5) : fit_start(shown, width - 8, 9.5);
        pdf_.text(x, y_ - 11, fitted, 9.5, Font::F1, TEXT);
    }

    void table_band() { pdf_.rect(40, y_ - 4, CONTENT_W, 15, grey(0.93)); }

    // The x positions here must match those used for the rows in destinations(). It is also handed
    // to need(), which repeats it at the top of each page the table runs on to.
    void destinations_header() {
        table_band();
        pdf_.text(46, y_ + 1, "DESTINO", 7.5, Font::F2, GREY);
        pdf_.text(390, y_ + 1, "VERIFICADOS", 7.5, Font::F2, GREY);
        pdf_.text(470, y_ + 1, "SITUAÇÃO", 7.5, Font::F2, GREY);
        y_ -= 18;
    }

    // Shares its columns with the rows drawn in files(), the last one being aligned to the right
    // at COUNT_RIGHT in both.
    void files_header() {
        table_band();
        pdf_.text(46, y_ + 1, "ARQUIVO", 7.5, Font::F2, GREY);
        pdf_.text(262, y_ + 1, "TAMANHO", 7.5, Font::F2, GREY);
        pdf_.text(318, y_ + 1, "SHA-256", 7.5, Font::F2, GREY);
        pdf_.text_right(COUNT_RIGHT, y_ + 1, "CÓPIAS OK", 7.5, Font::F2, GREY);
        y_ -= 17;
    }

    void end_page() {
        // The first page_header call has no page before it, so nothing is reported then.
        if (pages_ > 0) page_done_(pages_);
    }

    PDF& pdf_;
    const core::Json& job_;
    PageDone page_done_;
    // The number of the page being drawn, counted from 1; 0 until the first page_header.
    std::size_t pages_ = 0;
    double y_ = PAGE_H;
};

// Serves the counting run and the drawing run alike. page_done may draw on the page, as the footer
// does, but has no way to move the cursor, so it cannot change where pages break.
void lay_out(PDF& pdf, const Content& content, const PageDone& page_done) {
    Layout layout(pdf, content.job, page_done);
    layout.page_header(true);
    layout.headline_box(headline(content.lines, fields::text(content.job, "state")), content.destination_count);
    layout.reason();
    layout.identification(content.reports);
    layout.destinations(content.lines, content.labels);
    layout.files(content.entries);
    layout.note(content.without_manifest);
    layout.finish();
}

// Every page's footer names the page count, so it is known before the first page is drawn: the
// layout runs once on a document that keeps no drawing.
std::size_t page_count(const Content& content) {
    PDF pdf(PDF::Ink::dropped);
    std::size_t pages = 0;
    lay_out(pdf, content, [&](std::size_t number) {
        // Pages are reported in rising order, so the last number kept is the count: calls with 1,
        // 2 and 3 return 3.
        pages = number;
        pdf.flush([](const PDF::Page&) {});
    });
    return pages;
}

// The product, the version and when the report was made, and the page's number out of all.
class Footer {
public:
    // The time is taken once here, so all footers of a document show the same minute even when
    // drawing takes longer.
    Footer(const std::string& version, std::size_t pages)
        : generated_(core::trim("VELDAN Zud Iriza " + version + " · gerado em " + now_local())),
          pages_(std::to_string(pages)) {}

    void draw(PDF& pdf, std::size_t number) const {
        pdf.line(40, 34, RIGHT, 34);
        pdf.text(40, 22, generated_, 7.5, Font::F1, GREY);
        pdf.text_right(RIGHT, 22, "Página " + std::to_string(number) + " de " + pages_, 7.5, Font::F1, GREY);
    }

private:
    std::string generated_;
    std::string pages_;
};

void write_job_pdf(const core::Json& job, std::span<const EngineReport> reports, const ByteSink& sink,
                   const std::string& version, const JobPlan& plan) {
    const Content content = content_of(job, reports, plan);
    const std::size_t pages = page_count(content);
    const Footer footer(version, pages);
    // The stream is told the page count before it receives a page, which is why the counting run
    // comes first.
    PdfStream stream(pages, sink);
    PDF pdf;
    lay_out(pdf, content, [&](std::size_t number) {
        // The footer goes in before the flush, because the flush hands the page to the stream and
        // later drawing would miss it.
        footer.draw(pdf, number);
        pdf.flush([&](const PDF::Page& page) { stream.page(page); });
    });
    stream.finish();
}

const core::Json& job_of(const core::Json& doc) {
    static const core::Json no_job = core::Json::object();
    const core::Json* job = fields::member(doc, "job");
    return job ? *job : no_job;
}

}  // namespace

void lay_out_job_report(PDF& pdf, const core::Json& job, std::span<const EngineReport> reports,
                        const std::string& version, const JobPlan& plan) {
    const Content content = content_of(job, reports, plan);
    const Footer footer(version, page_count(content));
    // Nothing is flushed here, so the pages stay in the caller's PDF.
    lay_out(pdf, content, [&](std::size_t number) { footer.draw(pdf, number); });
}

void lay_out_job_report(PDF& pdf, const core::Json& doc, const std::string& version, const JobPlan& plan) {
    // The temporary list of reports lives until this call returns, and its heads point into `doc`,
    // so the borrowed references hold for the whole layout.
    lay_out_job_report(pdf, job_of(doc), engine_reports(doc), version, plan);
}

std::filesystem::path build_job_pdf(const core::Json& job, std::span<const EngineReport> reports,
                                    const std::filesystem::path& path, const std::string& version,
                                    const JobPlan& plan) {
    // All reading, counting and drawing happens inside the function handed over, so it starts only
    // once there is a sink to write to.
    return save_through_temporary(path, [&](const ByteSink& sink) { write_job_pdf(job, reports, sink, version, plan); });
}

std::filesystem::path build_job_pdf(const core::Json& doc, const std::filesystem::path& path,
                                    const std::string& version, const JobPlan& plan) {
    return build_job_pdf(job_of(doc), engine_reports(doc), path, version, plan);
}

std::string job_pdf_bytes(const core::Json& job, std::span<const EngineReport> reports,
                          const std::string& version, const JobPlan& plan) {
    std::string file;
    // Pieces are appended in the order they are written, so the whole file is held in memory here,
    // unlike in build_job_pdf.
    write_job_pdf(job, reports, [&](std::string_view piece) { file.append(piece); }, version, plan);
    return file;
}

std::string job_pdf_bytes(const core::Json& doc, const std::string& version, const JobPlan& plan) {
    return job_pdf_bytes(job_of(doc), engine_reports(doc), version, plan);
}

}  // namespace veldan::reports
