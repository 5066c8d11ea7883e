// The page of both windows. The splash boots the backend phase by phase and then enters the
// workspace; the workspace picks sources and destinations, previews and queues jobs, follows
// them and controls them. Every file, drive and job is reached through the bridge.
(function () {
  "use strict";

  const DESKTOP = window.__VELDAN_DESKTOP__ === true;
  const SPLASH = window.__VELDAN_SPLASH__ === true;

  const STATE_LABELS = {
    VERIFIED: "Verificado", COPIED: "Copiado · checagem pendente", CHECK_ERROR: "Falha na checagem",
    ERROR: "Falha", DISTRIBUTION_ERROR: "Falha na distribuição", CANCELLED: "Cancelado",
    INTERRUPTED: "Interrompido", PAUSED: "Pausado", QUEUED: "Na fila", INGESTING: "Copiando",
    DIRECT_COPY: "Cópia direta", MASTER_VERIFIED: "Principal verificada", DISTRIBUTING: "Distribuindo",
    PENDING_DISTRIBUTION: "Distribuição na fila", PENDING_CHECK: "Checagem na fila", FINAL_CHECK: "Checagem final",
  };
  const STATE_TONE = {
    VERIFIED: "ok", COPIED: "warn", CHECK_ERROR: "bad", ERROR: "bad", DISTRIBUTION_ERROR: "bad",
    CANCELLED: "bad", INTERRUPTED: "warn", PAUSED: "warn", INGESTING: "run", DIRECT_COPY: "run",
    MASTER_VERIFIED: "run", DISTRIBUTING: "run", FINAL_CHECK: "run",
  };
  const RUNNING = ["INGESTING", "DIRECT_COPY", "DISTRIBUTING", "FINAL_CHECK"];
  const WAITING = ["QUEUED", "PENDING_DISTRIBUTION", "PENDING_CHECK", "MASTER_VERIFIED"];
  const FINISHED = ["VERIFIED", "COPIED", "ERROR", "DISTRIBUTION_ERROR", "CHECK_ERROR", "CANCELLED"];
  const RETRYABLE = ["INTERRUPTED", "ERROR", "DISTRIBUTION_ERROR", "CHECK_ERROR"];
  const DESTINATION_STATES = {
    VERIFIED: ["Verificado", "ok"], ERROR: ["Com falha", "bad"], COPIED: ["Checagem pendente", "warn"],
    PENDING: ["Em andamento", "run"],
  };
  const BOOT_PHASES = [
    ["interface", "Interface"], ["banco", "Banco de dados"], ["fila", "Fila de trabalhos"],
    ["dispositivos", "Dispositivos"], ["motor", "Motor de cópia"], ["pronto", "Pronto"],
  ];

  const $ = (id) => document.getElementById(id);

  // ---- bridge -----------------------------------------------------------------------------

  function bridgeAvailable() {
    return DESKTOP && window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veldan;
  }

  // Always resolves to an envelope: {ok: true, data} or {ok: false, error}.
  function call(name, ...args) {
    if (!bridgeAvailable()) {
      return Promise.resolve({ ok: false, error: "Ponte indisponível: abra esta página pelo programa VELDAN Zud Iriza." });
    }
    return window.webkit.messageHandlers.veldan.postMessage({ call: name, args: args })
      .then((reply) => (reply && typeof reply === "object" ? reply : { ok: false, error: "Resposta inválida." }))
      .catch((error) => ({ ok: false, error: String((error && error.message) || error) }));
  }

  // A failure envelope and a refusal inside a success both reach the operator; null then.
  async function act(name, ...args) {
    const reply = await call(name, ...args);
    if (!reply.ok) {
      toast(reply.error || "Falha sem mensagem.", "error");
      return null;
    }
    if (reply.data && typeof reply.data === "object" && !Array.isArray(reply.data) && typeof reply.data.error === "string") {
      toast(reply.data.error, "refusal");
      return null;
    }
    return reply.data;
  }

  // ---- formatting -------------------------------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === "class") node.className = value;
      else if (key === "style") node.style.cssText = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? "" : value);
    }
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Replaces a node's content; nested lists are flattened and empty parts left out.
  function fill(node, ...children) {
    node.replaceChildren(...children.flat(Infinity).filter((c) => c !== undefined && c !== null && c !== false)
      .map((c) => (c instanceof Node ? c : document.createTextNode(String(c)))));
  }

  function bytes(value) {
    let n = Number(value) || 0;
    const units = ["B", "KB", "MB", "GB", "TB"];
    let unit = 0;
    while (n >= 1024 && unit < units.length - 1) { n /= 1024; unit += 1; }
    return unit === 0 ? `${Math.round(n)} B` : `${n.toFixed(1).replace(".", ",")} ${units[unit]}`;
  }

  function when(text, withSeconds) {
    const date = new Date(text);
    if (!text || Number.isNaN(date.getTime())) return text || "—";
    const two = (n) => String(n).padStart(2, "0");
    const clock = `${two(date.getHours())}:${two(date.getMinutes())}${withSeconds ? ":" + two(date.getSeconds()) : ""}`;
    return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()} ${clock}`;
  }

  const percent = (done, total) => (total > 0 ? Math.min(100, (100 * done) / total) : 0);
  const stateLabel = (state) => STATE_LABELS[state] || state;
  const badge = (state) => el("span", { class: `badge ${STATE_TONE[state] || ""}` }, stateLabel(state));
  const bar = (value, tone) => el("div", { class: `bar ${tone || ""}` }, el("span", { style: `width:${value.toFixed(1)}%` }));
  const jobTitle = (job) => job.folder || "Sem pasta de evento";
  const modeLabel = (mode) => (mode === "direct" ? "Cópia direta" : "Pasta principal + distribuição");

  function toast(text, kind) {
    const node = el("div", { class: `toast ${kind || ""}`, role: kind === "error" ? "alert" : "status" }, text);
    $("toasts").append(node);
    setTimeout(() => node.remove(), kind === "error" || kind === "refusal" ? 9000 : 5000);
  }

  // ---- splash -----------------------------------------------------------------------------

  async function boot() {
    $("boot-failure").hidden = true;
    const list = $("boot-steps");
    list.replaceChildren();
    const rows = BOOT_PHASES.map(([phase, label]) => {
      const row = el("li", { "data-phase": phase }, el("span", { class: "mark" }), el("span", {}, label), el("span", { class: "phase-detail" }));
      list.append(row);
      return row;
    });
    for (let i = 0; i < BOOT_PHASES.length; i += 1) {
      const row = rows[i];
      row.className = "running";
      $("boot-status").textContent = `${BOOT_PHASES[i][1]}…`;
      const reply = await call("boot", BOOT_PHASES[i][0]);
      if (!reply.ok) {
        row.className = "failed";
        row.querySelector(".phase-detail").textContent = "falhou";
        $("boot-status").textContent = "A inicialização parou.";
        $("boot-error").textContent = reply.error;
        $("boot-failure").hidden = false;
        return;
      }
      row.className = "done";
      row.querySelector(".phase-detail").textContent = reply.data.detail;
      $("boot-bar").style.width = `${(100 * (i + 1)) / BOOT_PHASES.length}%`;
    }
    $("boot-status").textContent = "Abrindo a área de trabalho…";
    await enterWorkspace();
  }

  async function enterWorkspace() {
    const reply = await call("enter_workspace");
    if (!reply.ok) {
      $("boot-error").textContent = reply.error;
      $("boot-failure").hidden = false;
    }
  }

  // ---- workspace: the new job -------------------------------------------------------------

  const form = { sourceKind: "folder", files: { root: "", selected: [] }, mode: "master", pendingSpec: null };

  function destinationRow(value) {
    const input = el("input", { type: "text", spellcheck: "false", autocomplete: "off", placeholder: "Pasta de destino", value: value || "" });
    const health = el("p", { class: "dest-health" });
    const row = el("div", { class: "destination" },
      el("div", { class: "path-row" }, input,
        el("button", { type: "button", onclick: async () => { const path = await pickFolder(); if (path) { input.value = path; inspectDestinations(0); } } }, "Procurar…"),
        el("button", { type: "button", class: "ghost", title: "Remover destino", onclick: () => { row.remove(); formChanged(); } }, "✕")),
      health);
    input.addEventListener("input", formChanged);
    input.addEventListener("change", () => inspectDestinations(0));
    $("destinations").append(row);
    return input;
  }

  // ---- what the operator should know before queueing --------------------------------------

  // Replies that come back after a newer question are dropped.
  const asked = { known: 0, health: 0 };

  // Whether the chosen card was already copied: the newest earlier jobs first.
  async function checkKnownBackups() {
    const ticket = ++asked.known;
    const box = $("known-backups");
    const source = $("source").value.trim();
    if (!source) { box.hidden = true; return; }
    const reply = await call("known_backups", source);
    if (ticket !== asked.known) return;
    if (!reply.ok || !reply.data.matches.length) { box.hidden = true; return; }
    const data = reply.data;
    fill(box,
      el("b", {}, "Este cartão já tem backup:"),
      el("ul", {}, data.matches.map((m) => el("li", {},
        el("span", { class: "mono" }, m.folder || "(sem pasta)"), ` — ${when(m.created)} — `, stateLabel(m.state),
        ` — ${m.present} de ${m.files} arquivo(s) iguais`, m.changed ? `, ${m.changed} alterado(s)` : "",
        m.destinations.length ? el("span", { class: "where mono" }, ` em ${m.destinations.join(", ")}`) : null))),
      el("p", {}, data.new_files === null ? "Não foi possível contar os arquivos novos (cartão grande demais)."
        : data.new_files === 0 ? "Nenhum arquivo novo desde esses backups."
          : `${data.new_files} arquivo(s) do cartão ainda sem backup.`));
    box.hidden = false;
  }

  // Free space and reachability under each destination field; `required` is what the copy
  // needs (0 before a preview, when only reachability is known). Each field keeps an empty line
  // for it, so the form never moves under the operator's pointer when an answer arrives.
  async function inspectDestinations(required) {
    const ticket = ++asked.health;
    const fields = [];
    if (form.mode === "master" && $("primary").value.trim()) fields.push([$("primary").value.trim(), $("primary-health")]);
    document.querySelectorAll("#destinations .destination").forEach((row) => {
      const value = row.querySelector("input").value.trim();
      const health = row.querySelector(".dest-health");
      if (value) fields.push([value, health]); else health.textContent = "";
    });
    if (!fields.length) return;
    const reply = await call("inspect_destinations", fields.map(([path]) => path), required);
    if (ticket !== asked.health || !reply.ok) return;
    reply.data.forEach((row, i) => {
      const health = fields[i][1];
      const room = row.free === null ? "" : ` — ${bytes(row.free)} livres`;
      health.className = `dest-health ${row.status === "OK" ? "ok-text" : "warn-text"}`;
      health.textContent = row.status === "OK" ? `Pasta acessível${room}` : `⚠ ${row.detail}${room}`;
    });
  }

  const destinationValues = () => Array.from(document.querySelectorAll("#destinations input")).map((i) => i.value.trim()).filter(Boolean);

  function setSourceKind(kind) {
    form.sourceKind = kind;
    document.querySelectorAll("[data-source-kind]").forEach((b) => b.classList.toggle("active", b.dataset.sourceKind === kind));
    $("source-folder-box").hidden = kind !== "folder";
    $("source-files-box").hidden = kind !== "files";
    formChanged();
  }

  function setMode(mode) {
    form.mode = mode;
    document.querySelectorAll("[data-mode]").forEach((b) => b.classList.toggle("active", b.dataset.mode === mode));
    $("primary-box").hidden = mode !== "master";
    $("strategy-box").hidden = mode !== "direct";
    $("destinations-label").textContent = mode === "master" ? "Destinos adicionais" : "Destinos";
    if (mode === "direct" && destinationValues().length === 0 && !document.querySelector("#destinations input")) destinationRow("");
    formChanged();
  }

  async function pickFolder() {
    const reply = await call("select_folder");
    if (!reply.ok) { toast(reply.error, "error"); return ""; }
    return reply.data;
  }

  async function pickFiles() {
    const data = await act("select_files");
    if (!data || !data.root) return;
    form.files = data;
    renderFiles();
    formChanged();
  }

  function renderFiles() {
    const { root, selected } = form.files;
    $("files-summary").replaceChildren(selected.length === 0 ? "Nenhum arquivo escolhido."
      : el("span", {}, `${selected.length} arquivo(s) em `, el("span", { class: "mono" }, root)));
    $("files-list").replaceChildren(...selected.map((name) => el("li", {}, name)));
  }

  function currentSpec() {
    const files = form.sourceKind === "files";
    return {
      source: files ? form.files.root : $("source").value.trim(),
      selected: files ? form.files.selected.slice() : [],
      folder: $("folder").value,
      mode: form.mode,
      destinations: destinationValues(),
      primary: form.mode === "master" ? $("primary").value.trim() : "",
      direct_strategy: $("strategy").value,
      final_check: $("final-check").checked,
      include_root_folder: !files && $("include-root").checked,
      client: $("client").value,
      operator: $("operator").value,
    };
  }

  function formMessage(text, kind) {
    const box = $("form-message");
    box.hidden = !text;
    box.className = `notice ${kind || ""}`;
    box.textContent = text || "";
    if (text) box.scrollIntoView({ block: "nearest" });
  }

  // A preview or a choice belongs to the choices that made it; any change makes it stale.
  function formChanged() {
    $("preview-box").hidden = true;
    $("choice-box").hidden = true;
    form.pendingSpec = null;
    formMessage("");
  }

  // Shows a failure envelope or a refusal object in the form; true when there was one.
  function formProblem(reply) {
    if (!reply.ok) { formMessage(reply.error || "Falha sem mensagem.", "error"); return true; }
    if (reply.data && typeof reply.data.error === "string") { formMessage(reply.data.error, "refusal"); return true; }
    return false;
  }

  // `settle` puts the button back as the page now wants it; enabled otherwise.
  // A button with `data-busy-text` says so while it works.
  async function runBusy(button, work, settle) {
    const idle = button.textContent;
    button.disabled = true;
    button.classList.add("busy");
    if (button.dataset.busyText) button.textContent = button.dataset.busyText;
    try { await work(); } finally {
      button.disabled = false;
      button.classList.remove("busy");
      if (button.dataset.busyText) button.textContent = idle;
      if (settle) settle();
    }
  }

  async function preview() {
    const spec = currentSpec();
    formChanged();
    const reply = await call("preflight", spec);
    if (formProblem(reply)) return;
    renderPreview(reply.data);
    inspectDestinations(reply.data.total_bytes);
  }

  function collisionSummary(data) {
    if (!data.collision_count) return el("p", { class: "ok-text" }, "Nenhum arquivo com o mesmo nome nos destinos.");
    const rows = (data.collisions || []).slice(0, 100).map((c) => el("tr", {},
      el("td", { class: "mono" }, c.file), el("td", { class: "mono" }, c.destination),
      el("td", {}, c.kind === "identical" ? "mesmo tamanho" : "diferente"),
      el("td", {}, c.existing_size === null ? "—" : bytes(c.existing_size), " → ", bytes(c.new_size))));
    return el("div", {},
      el("p", { class: "warn-text" }, `${data.collision_count} arquivo(s) já existem nos destinos: ${data.collision_identical} com o mesmo tamanho, ${data.collision_different} diferente(s).`),
      el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Arquivo"), el("th", {}, "Destino"), el("th", {}, "Situação"), el("th", {}, "Tamanho"))), el("tbody", {}, rows)),
      data.collision_count > rows.length ? el("p", { class: "hint" }, `Mostrando ${rows.length} de ${data.collision_count}.`) : null);
  }

  function renderPreview(data) {
    const box = $("preview-box");
    fill(box,
      el("h3", {}, "Pré-visualização"),
      el("div", { class: "kpis" },
        el("div", { class: "kpi" }, el("b", {}, data.total_files), "arquivo(s)"),
        el("div", { class: "kpi" }, el("b", {}, bytes(data.total_bytes)), "a copiar"),
        el("div", { class: "kpi" }, el("b", {}, data.targets.length), "destino(s)")),
      el("p", {}, "Origem: ", el("span", { class: "mono" }, data.source)),
      el("p", {}, "Cópias em:"),
      el("ul", {}, data.targets.map((t, i) => el("li", { class: "mono" }, t, i === 0 && data.request.mode === "master" ? "  (principal)" : ""))),
      el("p", { class: "ok-text" }, "Espaço livre suficiente em todos os destinos."),
      (data.warnings || []).map((w) => el("p", { class: "warn-text" }, "⚠ ", w)),
      data.existing_folders.length ? el("p", { class: "warn-text" }, "Pastas que já existem: ", data.existing_folders.join(", ")) : null,
      data.suggested_folder ? el("p", { class: "hint" }, "Próximo nome livre: ", el("span", { class: "mono" }, data.suggested_folder)) : null,
      collisionSummary(data));
    box.hidden = false;
    box.scrollIntoView({ block: "nearest" });
  }

  async function enqueue(policy, spec) {
    const request = spec || currentSpec();
    if (!spec) formChanged();
    const reply = await call("queue", request, policy);
    if (formProblem(reply)) return;
    const data = reply.data;
    if (data.needs_choice) { showChoice(data, request); return; }
    $("choice-box").hidden = true;
    form.pendingSpec = null;
    formMessage(`Trabalho ${data.job_id} na fila: ${data.total_files} arquivo(s), ${bytes(data.total_bytes)}, pasta "${data.folder || "sem pasta de evento"}".`, "");
    toast(`Trabalho ${data.job_id} adicionado à fila.`, "ok");
    await refreshJobs();
    openDetail(data.job_id);
  }

  function showChoice(data, spec) {
    form.pendingSpec = spec;
    const box = $("choice-box");
    const choose = (policy) => () => enqueue(policy, form.pendingSpec);
    fill(box,
      el("h3", {}, "O destino já está ocupado"),
      data.existing_folders.length ? el("p", {}, "Pastas que já existem: ", el("span", { class: "mono" }, data.existing_folders.join(", "))) : null,
      el("p", {}, `${data.total_files} arquivo(s), ${bytes(data.total_bytes)}.`),
      collisionSummary(data),
      el("p", { class: "hint" }, "Nada no destino é sobrescrito: ao adicionar à pasta existente, arquivos diferentes com o mesmo nome são gravados com sufixo _VELDAN_N."),
      el("div", { class: "button-row" },
        data.can_sequence ? el("button", { type: "button", class: "primary", onclick: choose("sequence") }, `Criar pasta nova "${data.suggested_folder}"`) : null,
        el("button", { type: "button", onclick: choose("merge") }, "Adicionar à pasta existente"),
        el("button", { type: "button", class: "ghost", onclick: formChanged }, "Voltar")));
    box.hidden = false;
    box.scrollIntoView({ block: "nearest" });
  }

  // ---- workspace: drives ------------------------------------------------------------------

  async function loadVolumes() {
    const reply = await call("volumes");
    const box = $("volumes");
    if (!reply.ok) { box.replaceChildren(el("p", { class: "error-text" }, reply.error)); return; }
    if (reply.data.length === 0) {
      box.replaceChildren(el("p", { class: "hint" }, "Nenhuma unidade listada neste sistema. Escolha a pasta do cartão abaixo."));
      return;
    }
    box.replaceChildren(...reply.data.map((v) => {
      const used = v.total ? percent(v.total - (v.free || 0), v.total) : 0;
      return el("div", { class: "volume" },
        el("div", {}, el("b", {}, v.root), " ", v.label || "", " ", el("span", { class: "muted" }, v.kind || "")),
        bar(used, used > 90 ? "bad" : ""),
        el("div", { class: "hint" }, v.total === null ? "Capacidade desconhecida" : `${bytes(v.free)} livres de ${bytes(v.total)}`),
        el("div", { class: "button-row" },
          el("button", { type: "button", class: "small", onclick: () => { setSourceKind("folder"); $("source").value = v.root; formChanged(); checkKnownBackups(); } }, "Origem"),
          el("button", { type: "button", class: "small ghost", onclick: () => destinationRow(v.root) }, "Destino")));
    }));
  }

  // ---- workspace: jobs --------------------------------------------------------------------

  const jobs = { list: [], selected: null, level: "todos", timer: null, polling: false, controls: {} };

  function progressLines(job) {
    const progress = job.progress || {};
    const lines = [];
    if (RUNNING.includes(job.state) || job.state === "PAUSED") {
      lines.push(el("div", { class: "line" }, `${(progress.stage_percent || 0).toFixed(1).replace(".", ",")}% · ${bytes(progress.bytes_done)} de ${bytes(progress.bytes_total)}`,
        progress.speed_bps ? ` · ${bytes(progress.speed_bps)}/s` : ""));
      lines.push(bar(progress.stage_percent || 0, ""));
      if (progress.current_file) lines.push(el("div", { class: "line" }, "Arquivo: ", el("span", { class: "mono" }, progress.current_file)));
    }
    for (const [path, p] of Object.entries(progress.destinations || {})) {
      const value = percent(p.done, p.total);
      lines.push(el("div", { class: "destination-progress" },
        el("div", {}, el("span", { class: "mono" }, path), ` — ${bytes(p.done)} de ${bytes(p.total)}`),
        bar(value, value >= 100 ? "ok" : "")));
    }
    return lines;
  }

  function jobCard(job) {
    return el("article", {
      class: `job ${STATE_TONE[job.state] || ""} ${job.id === jobs.selected ? "selected" : ""}`,
      "data-id": job.id, "data-state": job.state, onclick: () => openDetail(job.id),
    },
    el("header", {}, el("strong", {}, jobTitle(job)), badge(job.state)),
    el("div", { class: "meta" }, `${modeLabel(job.mode)} · ${job.total_files} arquivo(s) · ${bytes(job.total_bytes)} · ${when(job.created)}`),
    el("div", { class: "line" }, el("b", {}, job.stage), " — ", job.detail),
    progressLines(job));
  }

  function renderJobs() {
    const list = jobs.list;
    $("jobs").replaceChildren(...(list.length ? list.map(jobCard)
      : [el("p", { class: "hint" }, "Nenhum trabalho ainda. Monte uma cópia ao lado e adicione-a à fila.")]));
    const running = list.filter((j) => RUNNING.includes(j.state)).length;
    const waiting = list.filter((j) => WAITING.includes(j.state)).length;
    $("jobs-count").textContent = `${list.length} no histórico`;
    $("queue-summary").textContent = running || waiting
      ? `${running} em execução · ${waiting} aguardando` : "Nenhuma cópia em andamento";
  }

  async function refreshJobs() {
    const reply = await call("jobs");
    if (!reply.ok) { $("queue-summary").textContent = reply.error; return; }
    jobs.list = reply.data;
    renderJobs();
    if (jobs.selected) await refreshDetail();
  }

  function anyActive() {
    return jobs.list.some((j) => RUNNING.includes(j.state) || WAITING.includes(j.state) || j.state === "PAUSED");
  }

  // Fast while something runs, slowly otherwise; one poll at a time.
  function schedulePoll() {
    clearTimeout(jobs.timer);
    jobs.timer = setTimeout(async () => {
      if (!jobs.polling) {
        jobs.polling = true;
        try { await refreshJobs(); } finally { jobs.polling = false; }
      }
      schedulePoll();
    }, anyActive() ? 1000 : 4000);
  }

  // ---- workspace: one job -----------------------------------------------------------------

  function info(label, value) {
    return el("div", {}, el("span", {}, label), value === "" || value === null || value === undefined ? "—" : value);
  }

  function destinationTable(job) {
    const entries = Object.entries(job.destination_status || {});
    if (!entries.length) return el("p", { class: "hint" }, "Nenhuma cópia registrada ainda.");
    return el("table", {},
      el("thead", {}, el("tr", {}, el("th", {}, "Destino"), el("th", {}, "Verificados"), el("th", {}, "Falhas"), el("th", {}, "Pendentes"), el("th", {}, "Situação"))),
      el("tbody", {}, entries.map(([root, s]) => {
        const [label, tone] = DESTINATION_STATES[s.state] || [s.state, ""];
        return el("tr", {}, el("td", { class: "mono" }, root), el("td", {}, `${s.verified_files} / ${job.total_files}`),
          el("td", {}, s.failed_files), el("td", {}, s.pending_files), el("td", {}, el("span", { class: `badge ${tone}` }, label)));
      })));
  }

  function renderDetail(job) {
    $("detail-id").textContent = `Trabalho ${job.id}`;
    fill($("detail-body"),
      el("div", { class: "row-head" }, el("h2", {}, jobTitle(job)), badge(job.state)),
      el("p", { class: "line" }, el("b", {}, job.stage), " — ", job.detail),
      el("div", { class: "info" },
        info("Origem", el("span", { class: "mono" }, job.source)),
        info("Modo", modeLabel(job.mode)),
        job.mode === "master" ? info("Pasta principal", el("span", { class: "mono" }, job.primary)) : null,
        info(job.mode === "master" ? "Destinos adicionais" : "Destinos", job.destinations.length ? el("span", { class: "mono" }, job.destinations.join(", ")) : ""),
        info("Arquivos", `${job.total_files} · ${bytes(job.total_bytes)}`),
        info("Cliente / produção", job.client), info("Responsável", job.operator),
        info("Checagem final", job.final_check ? "Ao gravar" : "Adiada"),
        info("Cópias com outro nome", job.renamed_files),
        info("Cartão", job.safe_to_eject ? el("span", { class: "ok-text" }, "Pode ser ejetado") : el("span", { class: "warn-text" }, "Ainda em uso")),
        info("Criado", when(job.created)), info("Atualizado", when(job.updated))),
      progressLines(job),
      destinationTable(job));
    jobs.controls = {
      pause: RUNNING.includes(job.state), resume: job.state === "PAUSED", cancel: !FINISHED.includes(job.state),
      retry: RETRYABLE.includes(job.state), check_now: job.state === "COPIED", eject_card: job.safe_to_eject,
      audit: !["QUEUED", "INGESTING", "DIRECT_COPY"].includes(job.state), export_job: true, export_pdf: true,
    };
    applyControls();
  }

  // A control that was just used must not stay enabled for a state the job has left.
  function applyControls() {
    document.querySelectorAll("#detail-controls [data-control]").forEach((b) => {
      if (!b.classList.contains("busy")) b.disabled = !jobs.controls[b.dataset.control];
    });
  }

  function renderEvents(events) {
    $("events").replaceChildren(...(events.length ? events.slice().reverse().map((e) => el("li", {},
      el("time", { datetime: e.at, title: when(e.at, true) }, when(e.at, true).slice(11)),
      el("span", { class: `level-${e.level}` }, e.level),
      el("span", {}, e.message),
      e.file || e.destination ? el("span", { class: "where mono" }, [e.file, e.destination].filter(Boolean).join(" → ")) : null))
      : [el("li", { class: "hint" }, "Nenhum evento neste nível.")]));
  }

  async function refreshDetail() {
    const id = jobs.selected;
    const [job, events] = await Promise.all([call("job", id), call("events", id, jobs.level, 200)]);
    if (id !== jobs.selected) return;
    if (!job.ok) { toast(job.error, "error"); closeDetail(); return; }
    renderDetail(job.data);
    if (events.ok) renderEvents(events.data);
  }

  async function openDetail(id) {
    if (id !== jobs.selected) { showEjectAnswer(""); showAudit(null); }
    jobs.selected = id;
    $("detail").hidden = false;
    renderJobs();
    await refreshDetail();
  }

  // The answer stays in the detail until another job is opened: whether the card may be taken
  // out is not something to read from a toast that has already gone.
  function showEjectAnswer(text, tone) {
    const answer = $("eject-answer");
    answer.hidden = !text;
    answer.className = `eject-answer ${tone || ""}`;
    answer.textContent = text || "";
  }

  async function ejectCard(id) {
    showEjectAnswer("");
    const reply = await call("eject_card", id);
    if (id !== jobs.selected) return;
    if (!reply.ok) showEjectAnswer(reply.error || "Falha sem mensagem.", "refusal");
    else showEjectAnswer(reply.data.message, reply.data.completed ? "ok" : "warning");
    await refreshDetail();
  }

  // The copies an audit found changed or missing, and where its results were written.
  function showAudit(summary) {
    const answer = $("audit-answer");
    answer.hidden = !summary;
    if (!summary) { answer.replaceChildren(); return; }
    const divergent = summary.entries.filter((e) => e.status !== "OK");
    fill(answer,
      el("h3", {}, "Auditoria"),
      el("p", { class: summary.failed ? "warn-text" : "ok-text" },
        `${summary.checked} cópia(s) conferida(s): ${summary.ok_count} OK, ${summary.failed} com divergência.`),
      divergent.length ? el("table", {},
        el("thead", {}, el("tr", {}, el("th", {}, "Arquivo"), el("th", {}, "Destino"), el("th", {}, "Resultado"), el("th", {}, "Detalhe"))),
        el("tbody", {}, divergent.map((e) => el("tr", {}, el("td", { class: "mono" }, e.file), el("td", { class: "mono" }, e.destination),
          el("td", {}, el("span", { class: "badge bad" }, e.status)), el("td", {}, e.error))))) : null,
      summary.failed > divergent.length ? el("p", { class: "hint" }, "Lista completa nos arquivos de resultado.") : null,
      el("p", { class: "hint" }, "Resultados salvos em:"),
      el("ul", { class: "mono" }, summary.reports.map((path) => el("li", {}, path))));
  }

  async function auditJob(id) {
    showAudit(null);
    const data = await act("audit", id);
    if (data && id === jobs.selected) showAudit(data);
  }

  function closeDetail() {
    jobs.selected = null;
    $("detail").hidden = true;
    renderJobs();
  }

  async function control(name, button) {
    const id = jobs.selected;
    if (!id) return;
    // A cancel stops copies in the middle: it takes a second click to confirm.
    if (name === "cancel" && !button.classList.contains("armed")) {
      button.classList.add("armed");
      button.textContent = "Confirmar cancelamento";
      setTimeout(() => { button.classList.remove("armed"); button.textContent = "Cancelar"; }, 4000);
      return;
    }
    button.classList.remove("armed");
    if (name === "cancel") button.textContent = "Cancelar";
    if (name === "eject_card") { await ejectCard(id); return; }
    if (name === "audit") { await auditJob(id); return; }
    const data = await act(name, id);
    if (data === null) return;
    if (name === "export_job" || name === "export_pdf") {
      if (!data.cancelled) toast(`Relatório salvo em ${data.path}`, "ok");
      return;
    }
    toast(`${button.textContent}: comando aceito.`, "ok");
    await refreshJobs();
  }

  // ---- start ------------------------------------------------------------------------------

  function wireWorkspace() {
    document.querySelectorAll("[data-source-kind]").forEach((b) => b.addEventListener("click", () => setSourceKind(b.dataset.sourceKind)));
    document.querySelectorAll("[data-mode]").forEach((b) => b.addEventListener("click", () => setMode(b.dataset.mode)));
    for (const id of ["source", "primary", "folder", "client", "operator"]) $(id).addEventListener("input", formChanged);
    for (const id of ["include-root", "final-check", "strategy"]) $(id).addEventListener("change", formChanged);
    $("pick-source").addEventListener("click", async () => { const p = await pickFolder(); if (p) { $("source").value = p; formChanged(); checkKnownBackups(); } });
    $("pick-primary").addEventListener("click", async () => { const p = await pickFolder(); if (p) { $("primary").value = p; formChanged(); inspectDestinations(0); } });
    $("source").addEventListener("change", checkKnownBackups);
    $("primary").addEventListener("change", () => inspectDestinations(0));
    $("pick-files").addEventListener("click", pickFiles);
    $("clear-files").addEventListener("click", () => { form.files = { root: "", selected: [] }; renderFiles(); formChanged(); });
    $("add-destination").addEventListener("click", () => destinationRow("").focus());
    $("refresh-volumes").addEventListener("click", loadVolumes);
    $("preview").addEventListener("click", (e) => runBusy(e.currentTarget, preview));
    $("enqueue").addEventListener("click", (e) => runBusy(e.currentTarget, () => enqueue("ask")));
    $("detail-close").addEventListener("click", closeDetail);
    $("event-level").addEventListener("change", (e) => { jobs.level = e.target.value; refreshDetail(); });
    document.querySelectorAll("#detail-controls [data-control]").forEach((b) =>
      b.addEventListener("click", () => runBusy(b, () => control(b.dataset.control, b), applyControls)));
  }

  function start() {
    if (SPLASH) {
      $("boot-retry").addEventListener("click", boot);
      $("boot-continue").addEventListener("click", enterWorkspace);
      boot();
      return;
    }
    $("outside-notice").hidden = DESKTOP;
    wireWorkspace();
    renderFiles();
    loadVolumes();
    refreshJobs().then(schedulePoll);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
