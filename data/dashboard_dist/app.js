// The TallyMere dashboard: shows one scan file's totals, categories and findings.
//
// Query parameters: "source" (a link to the scan file, such as a pre-signed S3 link; default
// "demo_output.json" beside this page), "name" (the file's name, shown as the title) and
// "embedded" (set by the local server; nothing changes). Every value read from the scan is
// put into the page as text, never as markup.
"use strict";

const params = new URLSearchParams(window.location.search);

// A number read from the scan, or null when it holds none (an unknown amount is null).
function known(value) {
  return typeof value === "number" && isFinite(value) ? value : null;
}

function money(value) {
  return (known(value) ?? 0).toLocaleString("en-US", { style: "currency", currency: "USD" });
}

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

function setText(id, value) {
  document.getElementById(id).textContent = value;
}

function showStatus(message, isError) {
  const status = document.getElementById("status");
  status.textContent = message;
  status.classList.toggle("error", Boolean(isError));
  status.hidden = message === "";
}

function cell(row, value, className) {
  const td = document.createElement("td");
  td.textContent = value;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

// A cell that may wrap after each ":", "/" and "_" (ARNs, types, paths); its text stays the
// same.
function separatedCell(row, value, className) {
  const td = cell(row, "", className);
  for (const part of value.split(/(?<=[:/_])/)) {
    if (td.firstChild) td.appendChild(document.createElement("wbr"));
    td.appendChild(document.createTextNode(part));
  }
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A tallymere scan is an object whose "findings" is a list of objects; anything else that is
// JSON (a list, another document) is no scan, and the page says so instead of showing it as
// a scan without findings.
function isScan(scan) {
  return isObject(scan) && Array.isArray(scan.findings) && scan.findings.every(isObject);
}

function countOf(list) {
  return Array.isArray(list) ? list.length : 0;
}

// The notice of a scan whose rule runs or accounts failed, or "" for a complete scan.
function partialScanNotice(scan) {
  const rules = countOf(scan.failed_rules);
  const accounts = countOf(scan.failed_accounts);
  if (rules === 0 && accounts === 0) return "";
  return "Partial scan: " + rules + " failed rule run(s), " + accounts +
    " failed account(s). Findings may be missing.";
}

// A finding's monthly waste as totals and the order read it: 0 when unknown.
function waste(finding) {
  return known(finding.estimated_monthly_waste_usd) ?? 0;
}

// A finding's monthly waste as its row shows it: "N/A" when unknown, apart from a real $0.00.
function shownWaste(finding) {
  const amount = known(finding.estimated_monthly_waste_usd);
  return amount === null ? "N/A" : money(amount);
}

function renderTotals(scan, findings) {
  const monthly = findings.reduce((sum, f) => sum + waste(f), 0);
  const annual =
    typeof scan.total_annual_waste_usd === "number" ? scan.total_annual_waste_usd : monthly * 12;
  setText("finding-count", String(findings.length));
  setText("monthly-waste", money(typeof scan.total_monthly_waste_usd === "number"
    ? scan.total_monthly_waste_usd : monthly));
  setText("annual-waste", money(annual));
  setText("scanned-at", scan.scanned_at ? text(scan.scanned_at).slice(0, 19).replace("T", " ") : "—");
}

function renderCategories(findings) {
  const byCategory = new Map();
  for (const finding of findings) {
    const name = text(finding.category) || "unknown";
    const entry = byCategory.get(name) || { count: 0, waste: 0 };
    entry.count += 1;
    entry.waste += waste(finding);
    byCategory.set(name, entry);
  }
  const body = document.querySelector("#categories tbody");
  body.replaceChildren();
  const rows = [...byCategory.entries()].sort((a, b) => b[1].waste - a[1].waste);
  for (const [name, entry] of rows) {
    const row = document.createElement("tr");
    cell(row, name);
    cell(row, String(entry.count), "number");
    cell(row, money(entry.waste), "number");
    body.appendChild(row);
  }
}

function renderFindings(findings) {
  const body = document.querySelector("#findings tbody");
  body.replaceChildren();
  const ordered = findings.map((f, i) => [f, i]).sort((a, b) => waste(b[0]) - waste(a[0]) || a[1] - b[1]);
  for (const [f] of ordered) {
    const row = document.createElement("tr");
    row.className = "finding";
    cell(row, text(f.rule_id), "whole");
    cell(row, text(f.category), "whole");
    separatedCell(row, text(f.resource_id), "identifier");
    separatedCell(row, text(f.resource_type));
    cell(row, text(f.account_id), "whole");
    cell(row, text(f.region), "whole");
    cell(row, text(f.confidence), "whole level-" + text(f.confidence));
    cell(row, text(f.impact_scope), "whole level-" + text(f.impact_scope));
    cell(row, shownWaste(f), "number");
    body.appendChild(row);
  }
}

async function main() {
  const name = params.get("name");
  if (name) {
    document.title = name + " · TallyMere";
    setText("title", name);
  }
  const source = params.get("source") || "demo_output.json";
  let scan;
  try {
    const response = await fetch(source, { cache: "no-store" });
    if (!response.ok) throw new Error("HTTP " + response.status);
    scan = await response.json();
  } catch (error) {
    showStatus("Could not load the scan: " + error.message, true);
    return;
  }
  if (!isScan(scan)) {
    showStatus("This file is not a tallymere scan: a scan is a JSON object with a list of findings.", true);
    return;
  }
  const findings = scan.findings;
  const notice = partialScanNotice(scan);
  setText("partial-scan", notice);
  document.getElementById("partial-scan").hidden = notice === "";
  renderTotals(scan, findings);
  renderCategories(findings);
  renderFindings(findings);
  showStatus(findings.length === 0 ? "No findings in this scan." : "", false);
  document.getElementById("scan").hidden = false;
}

main();
