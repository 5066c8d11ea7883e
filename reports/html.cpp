#include "reports/html.hpp"

#include "core/fs.hpp"

namespace veldan::reports {
namespace {

std::string as_text(const core::Json* value) {
    if (value == nullptr || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    return core::json_compact(*value);
}

const core::Json* member(const core::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string field(const core::Json& object, const char* key, const char* fallback = "") {
    const core::Json* value = member(object, key);
    return html_escape(value == nullptr || value->is_null() ? fallback : as_text(value));
}

std::string cell(const std::string& text) { return "<td>" + html_escape(text) + "</td>"; }

// One row per file and backup folder, each written as it is made: a report of many thousand
// files makes a page of tens of megabytes.
void write_table_rows(const core::Rows& files, const HtmlSink& sink) {
    files([&](const core::Json& row) {
        const core::Json* destinations = member(row, "destinations");
        if (destinations == nullptr || !destinations->is_object()) return;
        for (const auto& [root, outcome] : destinations->items()) {
            const std::string error = as_text(member(outcome, "error"));
            std::string line = error.empty() ? "<tr class='ok'>" : "<tr class='bad'>";
            line += cell(as_text(member(row, "relative")));
            line += cell(as_text(member(row, "size")));
            line += cell(as_text(member(row, "sha256")));
            line += cell(root);
            line += cell(as_text(member(outcome, "status")));
            line += cell(as_text(member(outcome, "elapsed_ms")));
            line += cell(error);
            line += "</tr>";
            sink(line);
        }
    });
}

core::Rows files_of(const core::Json& report) {
    static const core::Json none;
    const core::Json* files = member(report, "files");
    return core::rows_in(files != nullptr ? *files : none);
}

}  // namespace

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

void write_html_page(const core::Json& report, const HtmlSink& sink) { write_html_page(report, files_of(report), sink); }

void write_html_page(const core::Json& report, const core::Rows& files, const HtmlSink& sink) {
    static const core::Json EMPTY = core::Json::object();
    const core::Json* summary_value = member(report, "summary");
    const core::Json& summary = summary_value != nullptr && summary_value->is_object() ? *summary_value : EMPTY;
    const char* lines[] = {
        "<!doctype html><html lang='pt-BR'><head><meta charset='utf-8'>",
        "<meta name='viewport' content='width=device-width,initial-scale=1'><title>VELDAN Zud Iriza | Relatório</title>",
        "<style>",
        "*{box-sizing:border-box}body{margin:0;background:#101a2b;color:#e9f3ff;font:14px 'Segoe UI',Arial,sans-serif}",
        "main{max-width:1460px;margin:32px auto;padding:0 22px}h1{margin:0;color:#ffffff;font-size:31px}",
        "h1 span{color:#4faeff}h2{color:#dfefff}p{line-height:1.6}",
        ".card{border:1px solid #2a476b;background:#18283e;padding:20px;border-radius:16px;margin:18px 0}",
        ".muted{color:#a8c1da}code{word-break:break-all;color:#b0d6fa}",
        ".kpis{display:flex;gap:16px;flex-wrap:wrap}.kpi{padding:16px 24px;background:#233a58;border-radius:12px;min-width:160px}",
        ".kpi b{font-size:27px;display:block}table{width:100%;border-collapse:collapse;font-size:12px}",
        "th,td{padding:10px;text-align:left;border-bottom:1px solid #314861;overflow-wrap:anywhere}",
        "th{background:#294769;position:sticky;top:0}.ok td:nth-child(5){color:#85e6bc}",
        ".bad td:nth-child(5){color:#ff9797}.scroll{overflow:auto;max-height:65vh}",
        "</style></head><body><main><h1>VELDA<span>N</span> <small style=\"font-size:14px;letter-spacing:3px\">ZUD IRIZA</small></h1>",
    };
    std::string page;
    for (const char* line : lines) {
        page += line;
        page += '\n';
    }
    page += "<p class='muted'>Relatório de backup e verificação SHA-256</p><section class='card'><h2>" +
            field(report, "state") + "</h2>\n";
    page += "<p><b>Evento:</b> " + field(report, "folder_name") + "<br>\n";
    page += "<b>Origem:</b> <code>" + field(report, "source") + "</code><br>\n";
    page += "<b>Operação:</b> " + field(report, "job_id") + "<br>\n";
    page += "<b>Período:</b> " + field(report, "started_at") + " \u2014 " + field(report, "finished_at") + "</p>\n";
    page += "<div class='kpis'><div class='kpi'><b>" + field(report, "total_files", "0") + "</b>arquivos na origem</div>\n";
    page += "<div class='kpi'><b>" + field(summary, "verified_copies", "0") + "</b>cópias verificadas</div>\n";
    page += "<div class='kpi'><b>" + field(summary, "failed_copies", "0") + "</b>falhas registradas</div></div>\n";
    page += "</section><section class='card'><h2>Arquivos por destino</h2><div class='scroll'><table><thead><tr>\n";
    page += "<th>Arquivo relativo</th><th>Bytes</th><th>SHA-256 origem</th><th>Destino</th>\n";
    page += "<th>Estado</th><th>Tempo (ms)</th><th>Erro / ocorrência</th>\n";
    page += "</tr></thead><tbody>";
    sink(page);
    write_table_rows(files, sink);
    sink("</tbody></table></div></section>\n"
         "<p class='muted'>SHA-256 verifica igualdade de conteúdo na leitura. Não certifica a saúde física da mídia "
         "nem a validade visual de fotografias.</p>\n"
         "</main></body></html>\n");
}

std::string render_html(const core::Json& report) {
    std::string page;
    write_html_page(report, [&](std::string_view text) { page.append(text); });
    return page;
}

void write_html(const std::filesystem::path& path, const core::Json& report) {
    write_html(path, report, files_of(report));
}

void write_html(const std::filesystem::path& path, const core::Json& report, const core::Rows& files) {
    core::fs::write_atomic(path, path.string() + ".tmp", [&](core::fs::File& file) {
        core::fs::BufferedFile out(file);
        write_html_page(report, files, out.sink());
        out.flush();
    });
}

}  // namespace veldan::reports
