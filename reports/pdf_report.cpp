// Where everything of the client PDF goes: page header, headline, identification, destination
// table, file list, note and footers.
#include "reports/pdf_report.hpp"

#include "core/text.hpp"
#include "reports/pdf_report_fields.hpp"

#include <algorithm>

namespace veldan::reports {
namespace {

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
    "renomeados ou apagados. Manifestos JSON/CSV com todos os registros acompanham cada pasta de destino.";

class Layout {
public:
    Layout(PDF& pdf, const core::Json& job) : pdf_(pdf), job_(job) {}

    void page_header(bool first) {
        pdf_.new_page();
        pdf_.rect(0, PAGE_H - 62, PAGE_W, 62, DARK);
        pdf_.text(40, PAGE_H - 33, "VELDAN", 20, Font::F2, WHITE);
        pdf_.text(40 + text_width("VELDAN", 20, Font::F2) + 6, PAGE_H - 33, "ZUD IRIZA", 9, Font::F1, grey(0.75));
        pdf_.text(40, PAGE_H - 50, "Relatório de backup e verificação SHA-256", 9, Font::F1, grey(0.8));
        pdf_.text_right(RIGHT, PAGE_H - 33, fit(folder(), 240, 11, Font::F2), 11, Font::F2, WHITE);
        pdf_.text_right(RIGHT, PAGE_H - 50, "Trabalho " + fields::text(job_, "id"), 8.5, Font::F1, grey(0.8));
        y_ = first ? PAGE_H - 90 : PAGE_H - 84;
    }

    void headline_box(const Headline& head, std::size_t destination_count) {
        pdf_.rect(40, y_ - 34, CONTENT_W, 40, grey(0.97), head.color);
        pdf_.rect(40, y_ - 34, 5, 40, head.color);
        pdf_.text(56, y_ - 10, head.title, 12, Font::F2, head.color);
        const core::Json* files = fields::member(job_, "total_files");
        const core::Json* bytes = fields::member(job_, "total_bytes");
        const std::string detail = std::to_string(files ? fields::count(*files) : 0) + " arquivo(s) · " +
                                   human(bytes ? *bytes : core::Json()) + " · " +
                                   std::to_string(destination_count) +
                                   " destino(s) · estado: " + state_label(fields::text(job_, "state"));
        pdf_.text(56, y_ - 25, detail, 8.5, Font::F1, GREY);
        y_ -= 56;
    }

    void identification(const std::vector<const core::Json*>& reports) {
        section("Identificação");
        const double column = CONTENT_W / 3;
        field("CLIENTE / PRODUÇÃO", fields::text(job_, "client"), 40, column);
        field("RESPONSÁVEL", fields::text(job_, "operator"), 40 + column, column);
        field("PASTA / EVENTO", folder(), 40 + 2 * column, column);
        y_ -= 32;

        // Texts compare like the stamps they are (all UTC with the same offset); a report
        // without a start stamp makes the smallest one empty, and then the job's own creation
        // time stands in.
        std::string start;
        std::string end;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const std::string started = fields::text(*reports[i], "started_at");
            start = i == 0 ? started : std::min(start, started);
            end = std::max(end, fields::text(*reports[i], "finished_at"));
        }
        if (start.empty()) start = fields::text(job_, "created");
        field("INÍCIO", _when(start), 40, column);
        field("TÉRMINO", _when(end), 40 + column, column);
        const bool master = fields::text(job_, "mode") == "master";
        field("MODO", master ? "Pasta principal + distribuição" : "Cópia direta", 40 + 2 * column, column);
        y_ -= 32;

        field("ORIGEM", fields::text(job_, "source"), 40, CONTENT_W);
        y_ -= 34;
    }

    void destinations(const std::vector<DestinationLine>& lines) {
        section("Destinos");
        destinations_header();
        // A folder not reached yet may still be; one the job will never reach is a failure.
        const bool running = job_running(fields::text(job_, "state"));
        for (const DestinationLine& line : lines) {
            need(16, &Layout::destinations_header);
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
            pdf_.text(46, y_, fit(line.root, 335, 8.5, Font::F3), 8.5, Font::F3);
            pdf_.text(390, y_, std::to_string(line.verified) + " / " + std::to_string(line.total), 9);
            pdf_.text(470, y_, label, 9, Font::F2, color);
            pdf_.line(40, y_ - 5, RIGHT, y_ - 5);
            y_ -= 16;
        }
        y_ -= 8;
    }

    void files(const std::vector<FileEntry>& entries) {
        section("Arquivos (" + std::to_string(entries.size()) + ")");
        files_header();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FileEntry& entry = entries[i];
            need(14, &Layout::files_header);
            if (i % 2 == 1) pdf_.rect(40, y_ - 4, CONTENT_W, 13, grey(0.975));
            pdf_.text(46, y_, fit(entry.key, 210, 8), 8);
            pdf_.text(262, y_, human(static_cast<double>(entry.size)), 8);
            if (entry.copies == 0) {
                pdf_.text(318, y_, NOT_COPIED, 5.4, Font::F3, RED);
            } else if (entry.sha256.empty()) {
                pdf_.text(318, y_, "sem hash", 5.4, Font::F3, RED);
            } else {
                pdf_.text(318, y_, entry.sha256, 5.4, Font::F3, GREY);
            }
            const bool complete = entry.total > 0 && entry.ok == entry.total;
            pdf_.text_right(COUNT_RIGHT, y_, std::to_string(entry.ok) + "/" + std::to_string(entry.total), 8,
                            Font::F2, complete ? GREEN : RED);
            y_ -= 13;
        }
    }

    void note() {
        section("Sobre esta verificação");
        for (const std::string& line : wrap(NOTE, CONTENT_W, 8.5)) {
            need(12, nullptr);
            pdf_.text(40, y_, line, 8.5, Font::F1, GREY);
            y_ -= 12;
        }
    }

    void footers(const std::string& version) {
        const std::string generated =
            core::trim("VELDAN Zud Iriza " + version + " · gerado em " + now_local());
        const std::string count = std::to_string(pdf_.pages.size());
        for (std::size_t n = 0; n < pdf_.pages.size(); ++n) {
            pdf_.ops = &pdf_.pages[n];
            pdf_.line(40, 34, RIGHT, 34);
            pdf_.text(40, 22, generated, 7.5, Font::F1, GREY);
            pdf_.text_right(RIGHT, 22, "Página " + std::to_string(n + 1) + " de " + count, 7.5, Font::F1, GREY);
        }
    }

private:
    using TableHeader = void (Layout::*)();

    std::string folder() const {
        std::string name = fields::text(job_, "folder");
        return name.empty() ? std::string(NO_FOLDER) : name;
    }

    // Starts a new page when `height` no longer fits above the footer, repeating the table
    // header of the table being drawn.
    void need(double height, TableHeader header) {
        if (y_ - height >= BOTTOM) return;
        page_header(false);
        if (header) (this->*header)();
    }

    void section(const std::string& title) {
        need(40, nullptr);
        y_ -= 6;
        pdf_.text(40, y_, core::upper(title), 9, Font::F2, GREEN);
        pdf_.line(40, y_ - 5, RIGHT, y_ - 5, GREEN, 0.8);
        y_ -= 20;
    }

    void field(std::string_view label, const std::string& value, double x, double width) {
        pdf_.text(x, y_, label, 7.5, Font::F2, GREY);
        const std::string shown = value.empty() ? std::string(NO_VALUE) : value;
        pdf_.text(x, y_ - 11, fit(shown, width - 8, 9.5), 9.5, Font::F1, TEXT);
    }

    void table_band() { pdf_.rect(40, y_ - 4, CONTENT_W, 15, grey(0.93)); }

    void destinations_header() {
        table_band();
        pdf_.text(46, y_ + 1, "DESTINO", 7.5, Font::F2, GREY);
        pdf_.text(390, y_ + 1, "VERIFICADOS", 7.5, Font::F2, GREY);
        pdf_.text(470, y_ + 1, "SITUAÇÃO", 7.5, Font::F2, GREY);
        y_ -= 18;
    }

    void files_header() {
        table_band();
        pdf_.text(46, y_ + 1, "ARQUIVO", 7.5, Font::F2, GREY);
        pdf_.text(262, y_ + 1, "TAMANHO", 7.5, Font::F2, GREY);
        pdf_.text(318, y_ + 1, "SHA-256", 7.5, Font::F2, GREY);
        pdf_.text_right(COUNT_RIGHT, y_ + 1, "CÓPIAS OK", 7.5, Font::F2, GREY);
        y_ -= 17;
    }

    PDF& pdf_;
    const core::Json& job_;
    double y_ = PAGE_H;
};

}  // namespace

void lay_out_job_report(PDF& pdf, const core::Json& doc, const std::string& version, const JobPlan& plan) {
    static const core::Json no_job = core::Json::object();
    const core::Json* job = fields::member(doc, "job");
    const std::vector<const core::Json*> reports = report_list(doc);
    const std::vector<DestinationLine> lines = destination_lines(reports, plan);
    const std::vector<FileEntry> entries = file_entries(reports, plan);
    // The job's own folders when known: a folder in two reports is still one destination.
    const std::size_t destination_count = plan.backup_folders.empty() ? lines.size() : plan.backup_folders.size();

    Layout layout(pdf, job ? *job : no_job);
    layout.page_header(true);
    layout.headline_box(headline(lines, job ? fields::text(*job, "state") : std::string()), destination_count);
    layout.identification(reports);
    layout.destinations(lines);
    layout.files(entries);
    layout.note();
    layout.footers(version);
}

std::filesystem::path build_job_pdf(const core::Json& doc, const std::filesystem::path& path,
                                    const std::string& version, const JobPlan& plan) {
    PDF pdf;
    lay_out_job_report(pdf, doc, version, plan);
    return pdf.save(path);
}

std::string job_pdf_bytes(const core::Json& doc, const std::string& version, const JobPlan& plan) {
    PDF pdf;
    lay_out_job_report(pdf, doc, version, plan);
    return pdf.bytes();
}

}  // namespace veldan::reports
