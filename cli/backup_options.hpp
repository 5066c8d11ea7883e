/*
 * Holds the result type of the backup command line and the Portuguese texts that go with it.
 * parse_backup_options turns the words into a BackupOptions, whose spec carries the request while
 * the other members carry what the command itself still has to settle. command_help joins the two
 * help texts, usage first, so an option added to the parser needs a line in both.
 */
#pragma once
// The options of `veldan-cli backup`, turned into the job request the page would send.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::cli {

struct BackupOptions {
    core::Json spec;
    // Same word as the first choice of --on-conflict in the help: stop and ask when a destination
    // already holds a backup.
    std::string policy = "ask";
    // Neither --folder nor --no-folder: the command asks for a name before copying anything.
    bool folder_missing = false;
};

// Starts without a blank line and ends with a line break, because the general help strings it
// together with the usages of the other commands.
inline constexpr const char* BACKUP_USAGE =
    "  veldan-cli backup ORIGEM --dest PASTA [--dest PASTA ...] [--primary PASTA] (--folder NOME | --no-folder)\n"
    "             [--strategy unica|fila|paralelo] [--defer-check] [--select REL ...]\n"
    "             [--include-root-folder] [--client TEXTO] [--operator TEXTO]\n"
    "             [--on-conflict ask|sequence|merge] [--mhl xxh128|xxh64|md5|sha1|off]\n"
    "                                      prepara, enfileira e acompanha um backup até o fim\n";

// Opens with a line break to stand apart from the usage it follows. Only the help of backup itself
// includes it.
inline constexpr const char* BACKUP_OPTIONS_HELP =
    "\nOpções de backup:\n"
    "  --dest PASTA             um destino da cópia; repita para cada disco\n"
    "  --primary PASTA          copia primeiro para esta pasta principal e dela para os --dest\n"
    "  --folder NOME            a pasta do backup criada em cada destino (o nome do evento)\n"
    "  --no-folder              copia direto na raiz de cada destino, sem pasta do backup\n"
    "  --strategy unica|fila|paralelo\n"
    "                           cópia direta: uma leitura para todos, um destino por vez ou dois juntos\n"
    "  --defer-check            deixa a checagem final para depois (botão Checar cópias agora)\n"
    "  --select REL ...         copia só estes arquivos ou pastas da origem\n"
    "  --include-root-folder    copia a pasta de origem como pasta dentro do backup\n"
    "  --client TEXTO, --operator TEXTO\n"
    "                           nomes mostrados nos relatórios\n"
    "  --on-conflict ask|sequence|merge\n"
    "                           quando o destino já tem um backup: parar e perguntar, gravar numa\n"
    "                           nova pasta numerada ou juntar à existente\n"
    "  --mhl xxh128|xxh64|md5|sha1|off\n"
    "                           o formato do histórico ASC MHL selado em cada pasta (xxh128 sem\n"
    "                           a opção; off: sem histórico)\n"
    "Num terminal, cada cópia tem sua barra com velocidade e tempo restante; Ctrl-C cancela.\n"
    "Sem --folder nem --no-folder, o nome da pasta é perguntado no terminal.\n";

inline constexpr const char* EMPTY_FOLDER_MESSAGE =
    "Informe o nome da pasta do backup com --folder NOME, ou --no-folder para copiar na raiz dos destinos.";

// Throws UsageError for anything the command line cannot mean.
BackupOptions parse_backup_options(const std::vector<std::string>& args);

}  // namespace veldan::cli
