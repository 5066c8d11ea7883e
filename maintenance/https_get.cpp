#include "maintenance/https_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace veldan::maintenance {
namespace {

constexpr const char* USER_AGENT = "VELDAN-Updater";
constexpr const char* NOT_ALLOWED = "Endereço de atualização não autorizado: ";
constexpr const char* HTTPS_ONLY = " (somente endereços HTTPS são aceitos)";
constexpr const char* TOO_MANY_REDIRECTS = "Redirecionamentos demais ao consultar atualizações.";
constexpr long BLOCK = 1048576;

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

// What failed, in the operator's words, and where; the HTTPS client's own text follows in
// parentheses for whoever has to look further.
std::string failure_text(CURLcode code, long status, const std::string& url, const std::string& detail) {
    std::string what;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        what = "Servidor de atualização não encontrado";
        break;
    case CURLE_COULDNT_CONNECT:
        what = "Sem conexão com o servidor de atualização";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        what = "O servidor de atualização não respondeu a tempo";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        what = "Certificado do servidor de atualização não reconhecido";
        break;
    case CURLE_SSL_CONNECT_ERROR:
        what = "Falha na conexão segura com o servidor de atualização";
        break;
    case CURLE_HTTP_RETURNED_ERROR:
        what = "O servidor de atualização respondeu com o erro HTTP " + std::to_string(status);
        break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        what = "A conexão com o servidor de atualização caiu antes do fim da transferência";
        break;
    default:
        what = "Falha na comunicação com o servidor de atualização";
        break;
    }
    return what + " em " + url + " (" + detail + ")";
}

void global_init() {
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (status != CURLE_OK) {
        throw core::UpdateError(std::string("Não foi possível iniciar o cliente HTTPS (") + curl_easy_strerror(status) + ")");
    }
}

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out = text;
    curl_free(text);
    return out;
}

struct Transfer {
    CURL* handle = nullptr;
    const std::function<void(std::string_view)>* sink = nullptr;
    std::exception_ptr failure;
};

// Only the final answer's body is the caller's; a redirection's body is dropped.
std::size_t on_body(char* data, std::size_t, std::size_t length, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) return length;
    try {
        (*transfer->sink)(std::string_view(data, length));
        return length;
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
}

long whole_seconds(std::chrono::milliseconds limit) {
    return std::max<long>(1, static_cast<long>((limit.count() + 999) / 1000));
}

}  // namespace

std::string url_host(const std::string& url) {
    global_init();
    CurlPtr<CURLU> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    return core::lower(url_part(parsed.get(), CURLUPART_HOST));
}

void check_url(const UpdateConfig& config, const std::string& url) {
    global_init();
    CurlPtr<CURLU> parsed(curl_url());
    std::string scheme;
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        scheme = core::lower(url_part(parsed.get(), CURLUPART_SCHEME));
    }
    const std::string host = url_host(url);
    const bool allowed = std::find(config.allowed_hosts.begin(), config.allowed_hosts.end(), host) !=
                         config.allowed_hosts.end();
    if (scheme != "https" || host.empty() || !allowed) {
        throw core::UpdateError(NOT_ALLOWED + (host.empty() ? url : host) + (scheme != "https" ? HTTPS_ONLY : ""));
    }
}

void https_get(const UpdateConfig& config, const std::string& url, Limits limits,
                      const std::function<void(std::string_view)>& sink) {
    global_init();
    CurlPtr<CURL> handle(curl_easy_init());
    if (!handle) throw core::UpdateError(failure_text(CURLE_FAILED_INIT, 0, url, curl_easy_strerror(CURLE_FAILED_INIT)));
    CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    CurlPtr<curl_slist> resolve;
    for (const auto& entry : config.resolve) {
        curl_slist* longer = curl_slist_append(resolve.get(), entry.c_str());
        if (longer == nullptr) {
            throw core::UpdateError(failure_text(CURLE_OUT_OF_MEMORY, 0, url, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        }
        resolve.release();
        resolve.reset(longer);
    }

    Transfer transfer{handle.get(), &sink, nullptr};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirections are followed here, one at a time, after their address passed the check.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_bundle.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BLOCK);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.each.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.each));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    std::string address = url;
    for (int hop = 0;; ++hop) {
        check_url(config, address);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        error_text[0] = '\0';
        const CURLcode result = curl_easy_perform(h);
        if (transfer.failure) std::rethrow_exception(transfer.failure);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (result != CURLE_OK) {
            throw core::UpdateError(
                failure_text(result, status, address, error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
        }
        if (status < 300 || status >= 400) return;
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) {
            throw core::UpdateError("O servidor de atualização mandou redirecionar sem dizer para onde em " + address +
                                    " (HTTP " + std::to_string(status) + ")");
        }
        if (hop >= config.max_redirects) throw core::UpdateError(TOO_MANY_REDIRECTS);
        address = next;
    }
}

}  // namespace veldan::maintenance
