// The page of both windows. The splash boots the backend phase by phase and then enters the
// workspace; the workspace picks sources and destinations, previews and queues jobs, follows
// them and controls them. Every file, drive and job is reached through the bridge.
(function () {
  "use strict";

  const DESKTOP = window.__VELDAN_DESKTOP__ === true;
  const WORKSPACE_TITLE = "VELDAN Zud Iriza — Cópia • Backup • Verificação";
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

  // Whole numbers with the thousands separator the operator reads: "2.000".
  const thousands = (n) => String(Math.round(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ".");
  const plural = (n, one, many) => `${thousands(n)} ${Number(n) === 1 ? one : many}`;

  // The backend's texts were written for Windows; elsewhere they name the operating system.
  const ON_WINDOWS = /Windows/.test(navigator.userAgent);
  const SYSTEM_WORDS = [[/\b(?:via|pelo) Windows\b/g, "pelo sistema"], [/\bdo Windows\b/g, "do sistema"],
    [/\bO Windows\b/g, "O sistema"], [/^Windows\b/, "O sistema"]];
  const systemText = (text) => (ON_WINDOWS || !text ? text : SYSTEM_WORDS.reduce((t, [from, to]) => t.replace(from, to), text));

  // The engine writes byte counts with commas between digit groups; the operator reads "41,9 MB".
  const readableNumbers = (text) => text.replace(/\b(\d{1,3}(?:,\d{3})+|\d+) bytes\b/g, (_, n) => bytes(Number(n.replace(/,/g, ""))));
  const percent = (done, total) => (total > 0 ? Math.min(100, (100 * done) / total) : 0);
  const stateLabel = (state) => STATE_LABELS[state] || state;
  const badge = (state) => el("span", { class: `badge ${STATE_TONE[state] || ""}` }, stateLabel(state));
  const bar = (value, tone) => el("div", { class: `bar ${tone || ""}` }, el("span", { style: `width:${value.toFixed(1)}%` }));
  const jobTitle = (job) => job.folder || "Sem pasta de evento";
  const modeLabel = (mode) => (mode === "direct" ? "Cópia direta" : "Pasta principal + distribuição");

  // Notices live in the top bar, one at a time, so that they never cover a control.
  function toast(text, kind) {
    const node = el("div", { class: `toast ${kind || ""}`, role: kind === "error" ? "alert" : "status", title: text }, text);
    $("toasts").replaceChildren(node);
    setTimeout(() => node.remove(), kind === "error" || kind === "refusal" ? 9000 : 5000);
    return node;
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

  const form = { sourceKind: "folder", files: { root: "", selected: [] }, mode: "master", pendingSpec: null, required: 0 };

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
        ` — ${thousands(m.present)} de ${plural(m.files, "arquivo igual", "arquivos iguais")}`, m.changed ? `, ${plural(m.changed, "alterado", "alterados")}` : "",
        m.destinations.length ? el("span", { class: "where mono" }, ` em ${m.destinations.join(", ")}`) : null))),
      el("p", {}, data.new_files === null ? "Não foi possível contar os arquivos novos (cartão grande demais)."
        : data.new_files === 0 ? "Nenhum arquivo novo desde esses backups."
          : `${plural(data.new_files, "arquivo do cartão ainda sem backup", "arquivos do cartão ainda sem backup")}.`));
    box.hidden = false;
  }

  // Free space and reachability under each destination field; `required` is what the copy
  // needs (0 before a preview, when only reachability is known). Each field keeps an empty line
  // for it, so the form never moves under the operator's pointer when an answer arrives.
  async function inspectDestinations(required) {
    form.required = required;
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
      : el("span", {}, `${plural(selected.length, "arquivo", "arquivos")} em `, el("span", { class: "mono" }, root)));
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
      mhl: $("mhl").value,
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
  // A keyboard user keeps the focus: on the button again, or on the first control still usable
  // beside it when the button no longer applies.
  async function runBusy(button, work, settle) {
    const idle = button.textContent;
    const focused = document.activeElement === button;
    button.disabled = true;
    button.classList.add("busy");
    if (button.dataset.busyText) button.textContent = button.dataset.busyText;
    try { await work(); } finally {
      button.disabled = false;
      button.classList.remove("busy");
      if (button.dataset.busyText) button.textContent = idle;
      if (settle) settle();
      if (focused && (document.activeElement === document.body || document.activeElement === null)) {
        const next = button.disabled ? Array.from(button.parentElement.querySelectorAll("button")).find((b) => !b.disabled) : button;
        if (next) next.focus();
      }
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

  // One line on the files already at the destinations; their list stays folded until asked.
  // Files are counted once; the copies they would make, one per destination, say how they differ.
  function collisionLine(data) {
    if (!data.collision_count) return el("p", { class: "ok-text" }, "Nenhum arquivo com o mesmo nome nos destinos.");
    const copies = data.collision_count !== data.collision_files ? ` (${thousands(data.collision_count)} cópias, contando cada destino)` : "";
    return el("p", { class: "warn-text" }, `${plural(data.collision_files, "arquivo já existe", "arquivos já existem")} nos destinos${copies}: ` +
      `${thousands(data.collision_identical)} com o mesmo tamanho, ${plural(data.collision_different, "diferente", "diferentes")}.`);
  }

  function collisionList(data) {
    if (!data.collision_count) return null;
    const rows = (data.collisions || []).slice(0, 100).map((c) => el("tr", {},
      el("td", { class: "mono" }, c.file), el("td", { class: "mono" }, c.destination),
      el("td", {}, c.kind === "identical" ? "mesmo tamanho" : "diferente"),
      el("td", {}, c.existing_size === null ? "—" : bytes(c.existing_size), " → ", bytes(c.new_size))));
    return el("details", { class: "collisions" },
      el("summary", {}, `Ver os arquivos com o mesmo nome (${thousands(data.collision_count)})`),
      el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Arquivo"), el("th", {}, "Destino"), el("th", {}, "Situação"), el("th", {}, "Tamanho"))), el("tbody", {}, rows)),
      data.collision_count > rows.length ? el("p", { class: "hint" }, `Mostrando ${thousands(rows.length)} de ${thousands(data.collision_count)}.`) : null);
  }

  function renderPreview(data) {
    const box = $("preview-box");
    fill(box,
      el("h3", {}, "Pré-visualização"),
      el("div", { class: "kpis" },
        el("div", { class: "kpi" }, el("b", {}, thousands(data.total_files)), data.total_files === 1 ? "arquivo" : "arquivos"),
        el("div", { class: "kpi" }, el("b", {}, bytes(data.total_bytes)), "a copiar"),
        el("div", { class: "kpi" }, el("b", {}, data.targets.length), data.targets.length === 1 ? "cópia" : "cópias")),
      el("p", {}, "Origem: ", el("span", { class: "mono" }, data.source)),
      el("p", {}, "Cópias em:"),
      el("ul", {}, data.targets.map((t, i) => el("li", { class: "mono" }, t, i === 0 && data.request.mode === "master" ? "  (principal)" : ""))),
      el("p", { class: "ok-text" }, "Espaço livre suficiente em todos os destinos."),
      (data.warnings || []).map((w) => el("p", { class: "warn-text" }, "⚠ ", w)),
      data.existing_folders.length ? el("p", { class: "warn-text" }, "Pastas que já existem: ", data.existing_folders.join(", ")) : null,
      data.suggested_folder ? el("p", { class: "hint" }, "Próximo nome livre: ", el("span", { class: "mono" }, data.suggested_folder)) : null,
      collisionLine(data), collisionList(data));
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
    formMessage(`Trabalho ${data.job_id} na fila: ${plural(data.total_files, "arquivo", "arquivos")}, ${bytes(data.total_bytes)}, pasta "${data.folder || "sem pasta de evento"}".`, "");
    toast(`Trabalho ${data.job_id} adicionado à fila.`, "ok");
    await refreshJobs();
    openDetail(data.job_id);
  }

  // The choice leads with what is at stake and the ways out; the details are folded below.
  function showChoice(data, spec) {
    form.pendingSpec = spec;
    const box = $("choice-box");
    const choose = (policy) => () => enqueue(policy, form.pendingSpec);
    fill(box,
      el("h3", {}, "O destino já está ocupado"),
      collisionLine(data),
      el("div", { class: "button-row" },
        data.can_sequence ? el("button", { type: "button", class: "primary", onclick: choose("sequence") }, `Criar pasta nova "${data.suggested_folder}"`) : null,
        el("button", { type: "button", onclick: choose("merge") }, "Adicionar à pasta existente"),
        el("button", { type: "button", class: "ghost", onclick: formChanged }, "Voltar")),
      el("p", { class: "hint" }, "Nada no destino é sobrescrito: ao adicionar à pasta existente, arquivos diferentes com o mesmo nome são gravados com sufixo _VELDAN_N."),
      data.existing_folders.length ? el("p", { class: "hint" }, "Pastas que já existem: ", el("span", { class: "mono" }, data.existing_folders.join(", "))) : null,
      el("p", { class: "hint" }, `${plural(data.total_files, "arquivo", "arquivos")}, ${bytes(data.total_bytes)}.`),
      collisionList(data));
    box.hidden = false;
    box.scrollIntoView({ block: "nearest" });
    const first = box.querySelector("button");
    if (first) first.focus();
  }

  // ---- workspace: drives ------------------------------------------------------------------

  // Cards and removable disks first, each named by its label and mount, with the look of a card;
  // then the fixed disks and shares, offered only as destinations: the system's root and its
  // internal mounts are no card. An unnamed drive goes by its mount point.
  const REMOVABLE = "Removível / SD / USB";
  const driveName = (v) => (v.label && v.label !== "Sem rótulo" ? v.label
    : v.root === "/" ? "Disco do sistema" : v.root.split(/[\\/]/).filter(Boolean).pop() || v.root);

  function volumeItem(v) {
    const card = v.kind === REMOVABLE;
    const used = v.total ? percent(v.total - (v.free || 0), v.total) : 0;
    return el("div", { class: `volume ${card ? "card" : ""}`, "data-root": v.root },
      el("div", { class: "volume-name" }, card ? el("span", { class: "card-mark", "aria-hidden": "true" }) : null,
        el("b", { class: "ellipsis", title: driveName(v) }, driveName(v))),
      el("div", { class: "mono muted ellipsis volume-root", title: v.root }, v.root),
      el("div", { class: "muted" }, card ? "Cartão / disco removível" : v.kind || ""),
      bar(used, used > 90 ? "bad" : ""),
      el("div", { class: "hint" }, v.total === null ? "Capacidade desconhecida" : `${bytes(v.free)} livres de ${bytes(v.total)}`),
      el("div", { class: "button-row" },
        card ? el("button", { type: "button", class: "small", onclick: () => { setSourceKind("folder"); $("source").value = v.root; formChanged(); checkKnownBackups(); } }, "Origem") : null,
        el("button", { type: "button", class: "small ghost", onclick: () => { destinationRow(v.root); inspectDestinations(form.required); } }, "Destino")));
  }

  async function loadVolumes() {
    const reply = await call("volumes");
    const box = $("volumes");
    if (!reply.ok) { box.replaceChildren(el("p", { class: "error-text" }, reply.error)); return; }
    const cards = reply.data.filter((v) => v.kind === REMOVABLE);
    const others = reply.data.filter((v) => v.kind !== REMOVABLE);
    fill(box,
      cards.length ? null : el("p", { class: "hint" }, "Nenhum cartão conectado. Conecte o cartão e clique em Atualizar, ou escolha a pasta do cartão abaixo."),
      cards.map(volumeItem), others.map(volumeItem));
  }

  // ---- workspace: what a job means for the card -------------------------------------------

  // Each copy the job makes, as the backend lists them (the primary folder first, then the
  // destinations as chosen), with its status and progress.
  function copiesOf(job) {
    let destination = 0;
    return (job.copies || []).map((c) => ({ ...c,
      role: c.primary ? "Principal" : `Destino ${destination += 1}`,
      status: (job.destination_status || {})[c.folder] || null,
      progress: (job.progress && job.progress.destinations || {})[c.folder] || null }));
  }

  const FAILED = ["ERROR", "DISTRIBUTION_ERROR", "CHECK_ERROR"];

  // The backend's two answers on one line: may the card come out now, and may it be reused.
  // What the window itself knows on top: the card was ejected, or its ejection was refused and
  // it is still mounted.
  function verdict(job) {
    const v = job.verdict || {};
    let card = v.card || "";
    let tone = v.tone || "";
    if (job.safe_to_eject && jobs.ejectRefused.has(job.id) && !jobs.ejected.has(job.id)) {
      card = "Ejeção não concluída: siga a orientação abaixo antes de retirar o cartão";
      tone = "warn";
    } else if (job.safe_to_eject && jobs.ejected.has(job.id)) {
      card = v.format_wait ? `Cartão ejetado: pode retirá-lo; ${v.format_wait}` : "Cartão ejetado: pode retirá-lo e formatá-lo";
    }
    return { card, tone, copies: v.copies || "", copiesTone: v.copies_tone || "" };
  }

  function verdictLines(job) {
    const v = verdict(job);
    return el("div", { class: "verdict" },
      el("p", { class: `verdict-card ${v.tone}` }, v.card),
      el("p", { class: `verdict-copies ${v.copiesTone}` }, v.copies));
  }

  // ---- workspace: progress one can plan with ----------------------------------------------

  const PHASES = {
    INGESTING: "Copiando e conferindo na pasta principal", DIRECT_COPY: "Copiando e conferindo nos destinos",
    DISTRIBUTING: "Distribuindo aos destinos", FINAL_CHECK: "Checagem final: relendo as cópias",
  };
  const SHORT_PHASES = { INGESTING: "Copiando", DIRECT_COPY: "Copiando", DISTRIBUTING: "Distribuindo", FINAL_CHECK: "Checagem final" };
  const SPEED_WINDOW_MS = 8000;

  // Per job: the samples of the last seconds, for a speed that follows the disk now rather
  // than since the phase began, and the progress left over from the phase before.
  const pace = new Map();

  function trackProgress(job) {
    const p = job.progress || {};
    const now = performance.now();
    let entry = pace.get(job.id);
    if (!entry || entry.state !== job.state) {
      const resumed = entry && (entry.state === "PAUSED" || job.state === "PAUSED");
      entry = { state: job.state, samples: [], destinations: {},
        leftover: entry && !resumed && RUNNING.includes(job.state) ? `${p.bytes_done}/${p.bytes_total}` : null };
      pace.set(job.id, entry);
    }
    if (entry.leftover !== null && entry.leftover !== `${p.bytes_done}/${p.bytes_total}`) entry.leftover = null;
    if (!RUNNING.includes(job.state)) return entry;
    const keep = (samples, value) => {
      samples.push([now, value]);
      while (samples.length > 2 && now - samples[1][0] > SPEED_WINDOW_MS) samples.shift();
    };
    keep(entry.samples, p.bytes_done || 0);
    for (const [folder, d] of Object.entries(p.destinations || {})) keep(entry.destinations[folder] || (entry.destinations[folder] = []), d.done || 0);
    return entry;
  }

  function recentSpeed(samples) {
    if (!samples || samples.length < 2) return 0;
    const [t0, d0] = samples[0];
    const [t1, d1] = samples[samples.length - 1];
    return t1 - t0 < 900 ? 0 : Math.max(0, ((d1 - d0) * 1000) / (t1 - t0));
  }

  function duration(seconds) {
    const s = Math.ceil(seconds);
    if (s < 60) return `${s} s`;
    const m = Math.round(s / 60);
    return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, "0")} min`;
  }

  // "12,3 MB/s · faltam ~4 min", or nothing when there is no recent movement to plan with;
  // with work in later phases (`ahead`, in the same units), the time the whole job still takes.
  function speedText(speed, remaining, ahead) {
    if (!speed) return "";
    const phase = remaining > 0 ? ` · faltam ~${duration(remaining / speed)}` : "";
    const whole = ahead > 0 ? ` nesta etapa, ~${duration((Math.max(0, remaining) + ahead) / speed)} no total` : "";
    return `${bytes(speed)}/s${phase}${phase ? whole : ""}`;
  }

  function progressPercent(job) {
    const entry = pace.get(job.id);
    return entry && entry.leftover !== null ? 0 : (job.progress && job.progress.stage_percent) || 0;
  }

  function progressLines(job) {
    if (!RUNNING.includes(job.state) && job.state !== "PAUSED") return [];
    const p = job.progress || {};
    const entry = pace.get(job.id) || { samples: [], leftover: null };
    const paused = job.state === "PAUSED";
    const phase = paused ? "Pausado" : PHASES[job.state];
    if (entry.leftover !== null) {
      return [el("div", { class: "phase" }, el("b", {}, phase), " · iniciando…"), bar(0, "")];
    }
    const speed = paused ? 0 : recentSpeed(entry.samples);
    const percentText = `${(p.stage_percent || 0).toFixed(1).replace(".", ",")}%`;
    return [
      el("div", { class: "phase" }, el("b", {}, phase), ` · ${percentText} · ${bytes(p.bytes_done)} de ${bytes(p.bytes_total)}`,
        speed ? ` · ${speedText(speed, (p.bytes_total || 0) - (p.bytes_done || 0), job.work_after_phase || 0)}` : ""),
      bar(p.stage_percent || 0, paused ? "paused" : ""),
      p.current_file && !paused ? el("div", { class: "line ellipsis", title: p.current_file },
        p.file_total ? `Arquivo ${thousands(p.file_index)} de ${thousands(p.file_total)}: ` : "Arquivo: ",
        el("span", { class: "mono" }, p.current_file)) : null,
    ];
  }

  // ---- workspace: jobs --------------------------------------------------------------------

  const jobs = { list: [], selected: null, level: "todos", timer: null, polling: false, controls: {}, ejected: new Set(), ejectRefused: new Set() };

  const isActive = (job) => RUNNING.includes(job.state) || WAITING.includes(job.state) || job.state === "PAUSED";
  // The one job whose copy is reading a card right now.
  const readsCard = (job) => job.state === "INGESTING" || job.state === "DIRECT_COPY";

  // Opens the job from its card or row, by pointer or keyboard.
  function jobItem(job, extraClass, ...children) {
    const open = () => openDetail(job.id);
    return el("article", {
      class: `job ${extraClass} ${STATE_TONE[job.state] || ""} ${job.id === jobs.selected ? "selected" : ""}`,
      "data-id": job.id, "data-state": job.state, tabindex: "0", role: "button",
      "aria-label": `${jobTitle(job)}: ${stateLabel(job.state)}`,
      onclick: open, onkeydown: (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); open(); } },
    }, ...children);
  }

  // Under a job that stopped on a failure: what went wrong and what to do.
  const causeLine = (job) => (job.cause ? el("p", { class: "job-cause" }, systemText(job.cause)) : null);

  function jobCard(job) {
    return jobItem(job, "",
      el("header", {}, el("strong", { class: "ellipsis", title: jobTitle(job) }, jobTitle(job)),
        readsCard(job) ? el("span", { class: "reading" }, "Lendo o cartão") : null, badge(job.state)),
      verdictLines(job),
      el("div", { class: "meta" }, `${modeLabel(job.mode)} · ${plural(job.total_files, "arquivo", "arquivos")} · ${bytes(job.total_bytes)} · ${when(job.created)}`),
      progressLines(job));
  }

  // One line of the day's work: when, what, for whom, how much, how many copies, how long and
  // how it ended; the verdict below it only while the card still matters.
  function historyRow(job) {
    const copies = copiesOf(job);
    const verified = copies.filter((c) => c.status && c.status.state === "VERIFIED").length;
    const at = job.finished || job.updated;
    return jobItem(job, "history",
      el("div", { class: "history-line" },
        el("time", { datetime: at, title: when(at, true) }, when(at)),
        el("strong", { class: "ellipsis", title: jobTitle(job) }, jobTitle(job)),
        el("span", { class: "ellipsis muted", title: job.client }, job.client || "—"),
        el("span", {}, plural(job.total_files, "arquivo", "arquivos")),
        el("span", {}, bytes(job.total_bytes)),
        el("span", {}, `${thousands(verified)} de ${plural(copies.length, "cópia", "cópias")}`),
        el("span", {}, job.duration_s === null || job.duration_s === undefined ? "—" : duration(job.duration_s)),
        badge(job.state)),
      job.safe_to_format ? null : verdictLines(job),
      causeLine(job));
  }

  // The history as the operator filters it: by words of the event, client, operator or source,
  // and by the day it was made or finished.
  function historyMatches(job) {
    const words = $("history-text").value.trim().toLocaleLowerCase("pt-BR");
    const day = $("history-day").value;
    const text = [job.folder, job.client, job.operator, job.source].join(" ").toLocaleLowerCase("pt-BR");
    const localDay = (stamp) => {
      const date = new Date(stamp);
      if (!stamp || Number.isNaN(date.getTime())) return "";
      return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
    };
    return (!words || text.includes(words)) && (!day || localDay(job.created) === day || localDay(job.finished) === day);
  }

  function renderJobs() {
    const list = jobs.list;
    const focused = document.activeElement && document.activeElement.matches(".job") ? document.activeElement.dataset.id : null;
    // The list comes newest first: the jobs still ahead go in the order they were queued.
    const active = list.filter(isActive).reverse();
    const history = list.filter((j) => !isActive(j));
    const shown = history.filter(historyMatches);
    $("history-filter").hidden = history.length === 0;
    fill($("jobs"), list.length ? [
      active.length ? [el("h3", { class: "jobs-group" }, "Em andamento"), active.map(jobCard)] : [],
      history.length ? [el("h3", { class: "jobs-group" }, "Histórico",
        shown.length < history.length ? el("span", { class: "muted" }, ` · ${thousands(shown.length)} de ${thousands(history.length)}`) : null),
      shown.length ? shown.map(historyRow) : el("p", { class: "hint" }, "Nenhum trabalho do histórico com esse filtro.")] : [],
    ] : el("p", { class: "hint" }, "Nenhum trabalho ainda. Monte uma cópia ao lado e adicione-a à fila."));
    if (focused) { const card = document.querySelector(`.job[data-id="${focused}"]`); if (card) card.focus(); }
    $("jobs-count").textContent = `${plural(list.length, "trabalho", "trabalhos")}`;
    $("queue-summary").textContent = queueSummary(list);
    windowTitle(list);
  }

  // "1 em execução · 1 pausado · 2 na fila": every job that still has work ahead is counted.
  function queueSummary(list) {
    const count = (states) => list.filter((j) => states.includes(j.state)).length;
    const parts = [
      [count(RUNNING), "em execução", "em execução"], [count(["PAUSED"]), "pausado", "pausados"],
      [count(WAITING), "na fila", "na fila"], [count(["INTERRUPTED"]), "interrompido", "interrompidos"],
    ].filter(([n]) => n > 0).map(([n, one, many]) => `${thousands(n)} ${n === 1 ? one : many}`);
    return parts.length ? parts.join(" · ") : "Nenhuma cópia em andamento";
  }

  // The running job's progress in the window's title, seen from the task bar.
  function windowTitle(list) {
    const running = list.find((j) => RUNNING.includes(j.state));
    document.title = running ? `${Math.floor(progressPercent(running))}% · ${SHORT_PHASES[running.state]} · VELDAN Zud Iriza` : WORKSPACE_TITLE;
  }

  async function refreshJobs() {
    const reply = await call("jobs");
    if (!reply.ok) { $("queue-summary").textContent = reply.error; return; }
    // A job that moved on has written to, or stopped writing to, the disks the form names: the
    // free space shown under them is measured again rather than left untrue.
    const before = new Map(jobs.list.map((j) => [j.id, j.state]));
    if (reply.data.some((j) => before.get(j.id) !== j.state)) inspectDestinations(form.required);
    jobs.list = reply.data;
    jobs.list.forEach(trackProgress);
    renderJobs();
    if (jobs.selected) await refreshDetail();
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
    }, jobs.list.some(isActive) ? 1000 : 4000);
  }

  // ---- workspace: one job -----------------------------------------------------------------

  function info(label, value) {
    return el("div", {}, el("span", { class: "info-label" }, label), value === "" || value === null || value === undefined ? "—" : value);
  }

  // What became of one copy, or what it is doing: [label, tone]. A copy of a paused job is
  // paused, one the job will not reach any more never reads as in progress.
  function copyState(job, copy) {
    const s = copy.status;
    if (s && s.state === "VERIFIED") return ["Verificado", "ok"];
    if (s && s.state === "ERROR") return ["Com falha", "bad"];
    if (job.state === "PAUSED") return ["Pausada", "warn"];
    if (s && s.state === "COPIED") return job.state === "FINAL_CHECK" ? ["Em checagem", "run"] : ["Checagem pendente", "warn"];
    if (RUNNING.includes(job.state) && copy.progress) return copy.progress.done < copy.progress.total ? ["Gravando", "run"] : ["Gravada", ""];
    if (isActive(job)) return ["Aguardando", ""];
    return s ? ["Incompleto", job.state === "COPIED" ? "warn" : "bad"] : ["Não alcançado", "bad"];
  }

  // How far one copy came: a moving bar while it is written, a red one that stands where a failed
  // copy stopped (its verified files), a full green one once verified.
  function copyBar(copy, tone, total) {
    const p = copy.progress;
    const s = copy.status;
    if (tone === "ok") return bar(100, "ok");
    if (tone === "bad") return s || p ? bar(percent(s ? s.verified_files : 0, total), "bad") : null;
    return p ? bar(percent(p.done, p.total), tone === "warn" ? "paused" : "") : null;
  }

  // One row per copy, whatever became of it; its numbers add up to the job's files.
  function destinationTable(job) {
    const entry = pace.get(job.id) || { destinations: {} };
    const copies = copiesOf(job);
    if (!copies.length) return null;
    const total = job.total_files;
    return el("table", { class: "copies" },
      el("thead", {}, el("tr", {}, el("th", {}, "Cópia"), el("th", {}, "Situação"))),
      el("tbody", {}, copies.map((copy) => {
        const s = copy.status || { verified_files: 0, failed_files: 0, pending_files: 0 };
        const rest = Math.max(0, total - s.verified_files - s.failed_files - s.pending_files);
        const [label, tone] = copyState(job, copy);
        const p = copy.progress;
        const moving = label === "Gravando";
        const speed = moving ? recentSpeed(entry.destinations[copy.folder]) : 0;
        const counts = [`${thousands(s.verified_files)} de ${thousands(total)} verificados`,
          `${thousands(s.failed_files)} com falha`, `${thousands(s.pending_files)} sem checagem`,
          `${thousands(rest)} ${isActive(job) ? "a copiar" : "não copiados"}`];
        return el("tr", { "data-folder": copy.folder },
          el("td", { class: "copy-where" },
            el("div", { class: "mono ellipsis", title: copy.folder }, el("span", { class: "copy-role" }, `${copy.role} · `), copy.folder),
            el("div", { class: "copy-counts" }, counts.join(" · ")),
            copyBar(copy, tone, total),
            s.history ? el("div", { class: "hint copy-seal" }, s.history) : null,
            tone === "bad" && s.failed_file ? el("div", { class: "copy-stop error-text" }, "Parou em ", el("span", { class: "mono" }, s.failed_file)) : null,
            p && tone !== "ok" && tone !== "bad" ? el("div", { class: "hint" },
              `${percent(p.done, p.total).toFixed(1).replace(".", ",")}% · ${bytes(p.done)} de ${bytes(p.total)}`,
              speed ? ` · ${speedText(speed, p.total - p.done, 0)}` : "") : null),
          el("td", {}, el("span", { class: `badge ${tone}` }, label)));
      })));
  }

  // A job's history format as the form offers it, "XXH128" rather than "xxh128".
  function historyLabel(format) {
    const option = Array.from($("mhl").options).find((o) => o.value === format);
    return option ? option.textContent.replace(/ \(.*\)$/, "") : format || "—";
  }

  function renderDetail(job) {
    $("detail-id").textContent = `Trabalho ${job.id}`;
    fill($("detail-summary"),
      el("div", { class: "row-head" }, el("h2", { class: "ellipsis", title: jobTitle(job) }, jobTitle(job)), badge(job.state)),
      verdictLines(job));
    fill($("detail-body"),
      el("p", { class: "line" }, el("b", {}, job.stage), " — ", systemText(job.detail)),
      progressLines(job),
      destinationTable(job),
      el("div", { class: "info" },
        info("Origem", el("span", { class: "mono", title: job.source }, job.source)),
        info("Modo", modeLabel(job.mode)),
        info("Arquivos", `${thousands(job.total_files)} · ${bytes(job.total_bytes)}`),
        info("Cliente / produção", job.client), info("Responsável", job.operator),
        info("Checagem final", job.final_check ? "Ao gravar" : "Adiada"),
        info("Histórico ASC MHL", historyLabel(job.mhl)),
        info("Cópias com outro nome", thousands(job.renamed_files)),
        info("Início", when(job.started)), info("Término", job.finished ? when(job.finished) : "—"),
        info("Duração", job.duration_s === null || job.duration_s === undefined ? "—" : duration(job.duration_s)),
        info("Velocidade média", job.average_bps ? `${bytes(job.average_bps)}/s` : "—"),
        info("Criado", when(job.created)), info("Atualizado", when(job.updated))));
    const cause = $("detail-cause");
    const stopped = FAILED.includes(job.state) || job.state === "CANCELLED" || job.state === "INTERRUPTED";
    cause.hidden = !stopped;
    // An interrupted job's detail names its state itself.
    const lead = FAILED.includes(job.state) ? "Causa da falha: " : job.state === "CANCELLED" ? "Cancelado: " : null;
    // What went wrong and what to do first, the job's own summary under it.
    if (stopped) {
      fill(cause, lead ? el("b", {}, lead) : null, systemText(job.cause || job.detail),
        job.cause ? el("div", { class: "cause-detail" }, systemText(job.detail)) : null);
    }
    jobs.controls = {
      pause: RUNNING.includes(job.state), resume: job.state === "PAUSED", cancel: !FINISHED.includes(job.state),
      retry: RETRYABLE.includes(job.state), check_now: job.state === "COPIED",
      eject_card: job.safe_to_eject && !jobs.ejected.has(job.id),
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

  async function refreshDetail() {
    const id = jobs.selected;
    const [job, events] = await Promise.all([call("job", id), call("events", id, jobs.level, 200)]);
    if (id !== jobs.selected) return;
    if (!job.ok) { toast(job.error, "error"); closeDetail(); return; }
    renderDetail(job.data);
    if (events.ok) renderEvents(events.data);
  }

  // The detail covers the list where the operator is looking; focus goes into it, and back to
  // the job's card when it closes.
  async function openDetail(id) {
    if (id !== jobs.selected) {
      // Nothing of the job shown before may stand under another job's name, not even briefly.
      showEjectAnswer(""); showAudit(null);
      for (const part of ["detail-summary", "detail-body", "events"]) $(part).replaceChildren();
      $("detail-cause").hidden = true;
      $("detail-id").textContent = `Trabalho ${id}`;
    }
    jobs.selected = id;
    const detail = $("detail");
    detail.hidden = false;
    detail.scrollTop = 0;
    renderJobs();
    $("detail-close").focus();
    await refreshDetail();
  }

  function closeDetail() {
    const id = jobs.selected;
    jobs.selected = null;
    $("detail").hidden = true;
    renderJobs();
    const card = id && document.querySelector(`.job[data-id="${id}"]`);
    if (card) { card.focus(); card.scrollIntoView({ block: "nearest" }); }
  }

  // The answer stays in the detail until another job is opened: whether the card may be taken
  // out is not something to read from a toast that has already gone.
  function showEjectAnswer(text, tone) {
    const answer = $("eject-answer");
    answer.hidden = !text;
    answer.className = `eject-answer ${tone || ""}`;
    answer.textContent = systemText(text || "");
  }

  async function ejectCard(id) {
    showEjectAnswer("");
    const reply = await call("eject_card", id);
    if (reply.ok && reply.data.completed) jobs.ejected.add(id);
    // A refused ejection leaves the card mounted: the verdict must no longer say it may come out.
    if (!reply.ok || !reply.data.completed) jobs.ejectRefused.add(id); else jobs.ejectRefused.delete(id);
    if (id !== jobs.selected) return;
    if (!reply.ok) showEjectAnswer(reply.error || "Falha sem mensagem.", "refusal");
    else showEjectAnswer(reply.data.message, reply.data.completed ? "ok" : "warning");
    await refreshDetail();
  }

  // ---- workspace: events a person reads ---------------------------------------------------

  const PHASE_NAMES = { PRINCIPAL: "Pasta principal", "DISTRIBUIÇÃO": "Distribuição", CHECAGEM: "Checagem final", DIRETA: "Cópia direta" };

  // What the stored event says, in words: the phase it belongs to and a sentence drawn from its
  // payload in place of the engine's own `file:`, `attempt:`, `result:` and `job_final:` marks.
  function eventText(e) {
    const match = /^\[([^\]]+)\] ?(.*)$/s.exec(e.message || "");
    const phase = match ? PHASE_NAMES[match[1]] || match[1] : "";
    const rest = match ? match[2] : e.message || "";
    const p = e.payload || {};
    const kind = /^(file|attempt|result|job_final): /.exec(rest);
    let text = rest;
    if (kind && kind[1] === "file") {
      text = p.total ? `Arquivo ${thousands(p.index)} de ${thousands(p.total)}` : "Arquivo";
    } else if (kind && kind[1] === "attempt") {
      text = Number(p.attempt) > 1 ? `Nova tentativa (${thousands(p.attempt)}ª)` : "Gravando";
    } else if (kind && kind[1] === "result") {
      text = p.status ? p.status.charAt(0).toUpperCase() + p.status.slice(1) : "Resultado";
      if (p.size !== undefined) text += ` · ${bytes(p.size)}`;
    } else if (kind && kind[1] === "job_final") {
      const s = p.summary || {};
      text = `Etapa encerrada: ${p.state || ""}`;
      if (s.expected_copies !== undefined) {
        text += ` · ${plural(s.verified_copies, "verificada", "verificadas")}, ${thousands(s.pending_check)} sem checagem, ` +
          `${thousands(s.failed_copies)} com falha, de ${plural(s.expected_copies, "cópia", "cópias")}`;
      }
    }
    return { phase, text: readableNumbers(systemText(text)) };
  }

  function renderEvents(events) {
    $("events").replaceChildren(...(events.length ? events.slice().reverse().map((e) => {
      const { phase, text } = eventText(e);
      return el("li", {},
        el("time", { datetime: e.at, title: when(e.at, true) }, when(e.at, true).slice(11)),
        el("span", { class: `level-${e.level}` }, e.level),
        el("span", {}, phase ? el("span", { class: "phase-name" }, `${phase} · `) : null, text),
        e.file || e.destination ? el("span", { class: "where mono" }, [e.file, e.destination].filter(Boolean).join(" → ")) : null);
    }) : [el("li", { class: "hint" }, "Nenhum evento neste nível.")]));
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
        `${plural(summary.checked, "cópia conferida", "cópias conferidas")}: ${thousands(summary.ok_count)} OK, ${thousands(summary.failed)} com divergência.`),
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

  // What happened, said once the backend took the control.
  const CONTROL_NOTICES = {
    pause: "Cópia pausada.", resume: "Cópia retomada.", cancel: "Trabalho cancelado.",
    retry: "Nova tentativa na fila.", check_now: "Checagem final na fila.",
  };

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
    toast(CONTROL_NOTICES[name] || "Feito.", "ok");
    await refreshJobs();
  }

  // ---- workspace: the link protection test ------------------------------------------------

  // The answer stays until the next notice; where the system wants an authorisation, the
  // notice offers it.
  async function diagnoseLinks(authorize) {
    const data = await act("diagnose_links", authorize);
    if (!data) return;
    const tone = data.status === "passed" ? "ok" : data.status === "failed" ? "error" : "refusal";
    const node = toast(data.message, tone);
    if (data.status === "permission_required" || data.status === "cancelled") {
      const button = el("button", { type: "button", class: "small", "data-busy-text": "Aguardando autorização…" }, "Autorizar teste");
      button.addEventListener("click", () => runBusy(button, () => diagnoseLinks(true)));
      node.append(" ", button);
    }
  }

  // ---- workspace: updates ------------------------------------------------------------------

  // Asked by the operator from the version label. The notes are shown as text, never as markup;
  // the install button only where this installation can take the update.
  async function checkUpdates() {
    const data = await act("check_updates");
    const box = $("update-notice");
    if (!data) return;
    if (!data.available) { box.hidden = true; toast(`O VELDAN já está na versão mais recente (${data.current}).`, "ok"); return; }
    // A Debian package is downloaded and verified here and installed by the system afterwards.
    const deb = data.kind === "deb";
    const install = data.can_install ? el("button", { type: "button", class: "primary small", "data-busy-text": "Baixando e verificando…" }, deb ? "Baixar e verificar o pacote" : "Instalar e reiniciar") : null;
    const cannot = deb
      ? "A versão publicada não traz o pacote Debian (.deb): ela ainda não pode ser instalada neste Linux."
      : "Esta instalação não se atualiza sozinha: instale a nova versão pelo pacote publicado.";
    if (install) install.addEventListener("click", () => runBusy(install, installUpdate));
    fill(box,
      el("div", { class: "row-head" },
        el("b", {}, `Atualização disponível: ${data.latest}`),
        el("button", { type: "button", class: "ghost small", title: "Fechar", onclick: () => { box.hidden = true; } }, "✕")),
      el("p", { class: "hint" }, `Versão atual: ${data.current}${data.date ? ` · publicada em ${data.date}` : ""}`),
      data.notes ? el("p", { class: "update-notes" }, data.notes) : null,
      install || el("p", { class: "hint" }, cannot));
    box.hidden = false;
  }

  async function installUpdate() {
    const data = await act("install_update");
    if (data) toast(data.message, data.restarting || data.package ? "ok" : "refusal");
  }

  // ---- start ------------------------------------------------------------------------------

  function wireWorkspace() {
    document.querySelectorAll("[data-source-kind]").forEach((b) => b.addEventListener("click", () => setSourceKind(b.dataset.sourceKind)));
    document.querySelectorAll("[data-mode]").forEach((b) => b.addEventListener("click", () => setMode(b.dataset.mode)));
    for (const id of ["source", "primary", "folder", "client", "operator"]) $(id).addEventListener("input", formChanged);
    for (const id of ["include-root", "final-check", "strategy", "mhl"]) $(id).addEventListener("change", formChanged);
    $("pick-source").addEventListener("click", async () => { const p = await pickFolder(); if (p) { $("source").value = p; formChanged(); checkKnownBackups(); } });
    $("pick-primary").addEventListener("click", async () => { const p = await pickFolder(); if (p) { $("primary").value = p; formChanged(); inspectDestinations(0); } });
    $("source").addEventListener("change", checkKnownBackups);
    $("primary").addEventListener("change", () => inspectDestinations(0));
    $("pick-files").addEventListener("click", pickFiles);
    $("clear-files").addEventListener("click", () => { form.files = { root: "", selected: [] }; renderFiles(); formChanged(); });
    $("add-destination").addEventListener("click", () => destinationRow("").focus());
    $("refresh-volumes").addEventListener("click", loadVolumes);
    $("diagnose-links").addEventListener("click", (e) => runBusy(e.currentTarget, () => diagnoseLinks(false)));
    $("check-updates").addEventListener("click", (e) => runBusy(e.currentTarget, checkUpdates));
    $("preview").addEventListener("click", (e) => runBusy(e.currentTarget, preview));
    $("enqueue").addEventListener("click", (e) => runBusy(e.currentTarget, () => enqueue("ask")));
    $("detail-close").addEventListener("click", closeDetail);
    $("event-level").addEventListener("change", (e) => { jobs.level = e.target.value; refreshDetail(); });
    for (const id of ["history-text", "history-day"]) $(id).addEventListener("input", renderJobs);
    document.querySelectorAll("#detail-controls [data-control]").forEach((b) =>
      b.addEventListener("click", () => runBusy(b, () => control(b.dataset.control, b), applyControls)));
    // Enter in a text field of the form previews, as the operator expects of a form.
    $("new-job").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && e.target.matches("input[type=text]") && !$("preview").disabled) {
        e.preventDefault();
        $("preview").click();
      }
    });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && jobs.selected && !e.defaultPrevented) closeDetail();
    });
  }

  // The splash shows itself before it asks the backend for anything. A view that is not shown
  // yet paints no frame, so a short wait stands in for the frames.
  function afterFirstPaint(work) {
    let started = false;
    const once = () => { if (!started) { started = true; work(); } };
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(once)));
    setTimeout(once, 400);
  }

  function start() {
    if (SPLASH) {
      $("boot-retry").addEventListener("click", boot);
      $("boot-continue").addEventListener("click", enterWorkspace);
      afterFirstPaint(boot);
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
