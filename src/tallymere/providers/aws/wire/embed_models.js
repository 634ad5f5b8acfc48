#!/usr/bin/env node
// Builds the C++ source that embeds the AWS service models tallymere uses.
//
// usage: embed_models.js <aws-sdk apis dir> <operations.txt> <exceptions.txt>
//                        <model_additions.txt> <out.cpp>
//
// operations.txt lists "client_name OperationName" per line (rest-xml operations whose
// answer is an XML document add its root element: "s3 ListBuckets ListAllMyBucketsResult",
// which the models do not record); exceptions.txt lists the
// modelled exceptions as "client_name ShapeName [ErrorCode]"; model_additions.txt lists
// response members that AWS returns but the models lack, as "client_name OperationName
// path Member". For each client the newest model file is read (apis/metadata.json maps SDK
// client names to file prefixes), cut down to the listed operations and the shapes they
// reach, completed with the additions and written as JSON text.
'use strict';
const fs = require('fs');
const path = require('path');

const [apisDir, operationsFile, exceptionsFile, additionsFile, outFile] = process.argv.slice(2);
if (!outFile) {
  console.error(
    'usage: embed_models.js <apis dir> <operations.txt> <exceptions.txt> <model_additions.txt> <out.cpp>');
  process.exit(2);
}

function readPairs(file) {
  const rows = [];
  fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
    line = line.replace(/#.*/, '').trim();
    if (!line) return;
    const words = line.split(/\s+/);
    if (words.length < 2) throw new Error(`${file}:${i + 1}: expected "client_name Name"`);
    rows.push(words);
  });
  return rows;
}

// The file prefix ("monitoring") of an SDK client name ("cloudwatch").
function filePrefix(metadata, client) {
  if (metadata[client]) return metadata[client].prefix || client;
  for (const key of Object.keys(metadata)) {
    if (metadata[key].prefix === client) return client;
  }
  throw new Error(`no AWS model for client "${client}"`);
}

function newestModel(prefix) {
  const pattern = new RegExp(`^${prefix.replace(/[.-]/g, '\\$&')}-(\\d{4}-\\d\\d-\\d\\d)\\.min\\.json$`);
  const versions = fs.readdirSync(apisDir).map((f) => pattern.exec(f)).filter(Boolean).map((m) => m[1]).sort();
  if (!versions.length) throw new Error(`no model file for "${prefix}"`);
  return path.join(apisDir, `${prefix}-${versions[versions.length - 1]}`);
}

// Names of the shapes a value of the model refers to, directly or through other shapes.
function collectShapes(node, shapes, seen) {
  if (Array.isArray(node)) return node.forEach((n) => collectShapes(n, shapes, seen));
  if (!node || typeof node !== 'object') return;
  for (const [key, value] of Object.entries(node)) {
    if (key === 'shape' && typeof value === 'string') {
      if (!seen.has(value)) {
        if (!shapes[value]) throw new Error(`missing shape ${value}`);
        seen.add(value);
        collectShapes(shapes[value], shapes, seen);
      }
    } else {
      collectShapes(value, shapes, seen);
    }
  }
}

// Adds a text member to the structure that `path` ("Accounts[]": the elements of the list
// member Accounts) reaches in the operation's output. Shapes are referenced by name or
// written inline.
function addMember(api, client, [operation, pathText, member]) {
  const resolve = (ref) => (ref.shape ? api.shapes[ref.shape] : ref);
  const where = `${client} ${operation} ${pathText} ${member}`;
  if (!api.operations[operation]) throw new Error(`model addition ${where}: no such operation`);
  let shape = resolve(api.operations[operation].output);
  for (const step of pathText.split('.')) {
    const name = step.replace(/\[\]$/, '');
    if (!shape.members || !shape.members[name]) throw new Error(`model addition ${where}: no ${name}`);
    shape = resolve(shape.members[name]);
    if (step.endsWith('[]')) shape = resolve(shape.member);
  }
  if (shape.members[member]) throw new Error(`model addition ${where}: the model has it now; drop the line`);
  shape.members[member] = {};
}

// Whether the answer of an operation carries a document: a member outside the headers and
// status, unless the payload is the raw body.
function answersWithDocument(api, operation) {
  const resolve = (ref) => (ref.shape ? api.shapes[ref.shape] : ref);
  if (!operation.output) return false;
  const output = resolve(operation.output);
  if (output.payload) {
    const type = resolve(output.members[output.payload]).type;
    return type !== 'blob' && type !== 'string';
  }
  return Object.values(output.members || {}).some((member) => !member.location);
}

// Records the root element of a rest-xml answer on the operation ("xmlRoot"); the protocol
// checks answers against it.
function setXmlRoot(api, client, name, root) {
  const operation = api.operations[name];
  const document = api.metadata.protocol === 'rest-xml' && answersWithDocument(api, operation);
  if (document && !root) throw new Error(`${client} ${name}: name the root element of its XML answer in operations.txt`);
  if (!document && root) throw new Error(`${client} ${name}: its answer has no XML document, drop "${root}"`);
  if (root) operation.xmlRoot = root;
}

function prune(client, operationNames, exceptions, additions) {
  const metadata = JSON.parse(fs.readFileSync(path.join(apisDir, 'metadata.json'), 'utf8'));
  const base = newestModel(filePrefix(metadata, client));
  const api = JSON.parse(fs.readFileSync(`${base}.min.json`, 'utf8'));
  const pagesFile = `${base}.paginators.json`;
  const pages = fs.existsSync(pagesFile) ? JSON.parse(fs.readFileSync(pagesFile, 'utf8')).pagination || {} : {};
  const operations = {};
  const pagination = {};
  for (const [name, root] of operationNames) {
    if (!api.operations[name]) throw new Error(`${client} has no operation ${name}`);
    setXmlRoot(api, client, name, root);
    operations[name] = api.operations[name];
    if (pages[name]) pagination[name] = pages[name];
  }
  const seen = new Set();
  collectShapes(operations, api.shapes, seen);
  const shapes = {};
  for (const name of [...seen].sort()) shapes[name] = api.shapes[name];
  for (const addition of additions) addMember({ operations, shapes }, client, addition);
  return {
    api: { metadata: api.metadata, operations, shapes, exceptions },
    paginators: pagination,
  };
}

const byClient = new Map();
for (const [client, operation, root] of readPairs(operationsFile)) {
  if (!byClient.has(client)) byClient.set(client, { operations: [], exceptions: {}, additions: [] });
  byClient.get(client).operations.push([operation, root]);
}
for (const [client, shape, code] of readPairs(exceptionsFile)) {
  if (!byClient.has(client)) throw new Error(`exceptions listed for unused client "${client}"`);
  byClient.get(client).exceptions[code || shape] = shape;
}

for (const [client, ...addition] of readPairs(additionsFile)) {
  if (!byClient.has(client) || addition.length !== 3) {
    throw new Error(`model addition for "${client}": expected "client_name OperationName path Member" of a used client`);
  }
  byClient.get(client).additions.push(addition);
}

const delimiter = 'tmjs';
function literal(value) {
  const text = JSON.stringify(value);
  if (text.includes(`)${delimiter}"`)) throw new Error('model text holds the literal delimiter');
  return `R"${delimiter}(${text})${delimiter}"`;
}

const entries = [...byClient.keys()].sort().map((client) => {
  const { operations, exceptions, additions } = byClient.get(client);
  const { api, paginators } = prune(client, operations, exceptions, additions);
  return `    {"${client}", ${literal(api)},\n     ${literal(paginators)}},`;
});

const source = `// Generated by embed_models.js from the aws-sdk service models. Do not edit.
#include "tallymere/providers/aws/wire/embedded_models.h"

namespace tallymere::providers::aws::wire::detail {

const std::vector<EmbeddedModel>& embedded_models() {
  static const std::vector<EmbeddedModel> models = {
${entries.join('\n')}
  };
  return models;
}

}  // namespace tallymere::providers::aws::wire::detail
`;
fs.mkdirSync(path.dirname(outFile), { recursive: true });
const tmp = `${outFile}.tmp`;
fs.writeFileSync(tmp, source);
fs.renameSync(tmp, outFile);
