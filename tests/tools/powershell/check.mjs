// Parses PowerShell scripts with the tree-sitter grammar and prints every
// syntax error as "file:line:column: text". Exit status 1 when any file
// has an error, 2 on a usage fault. There is no PowerShell engine on this
// machine: this checks the syntax only. With --commands first, it also
// prints "file:line:column: command NAME" for every command a script calls
// that is not a function of that script, so that a caller can hold them
// against the commands that exist.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Parser, Language } from "web-tree-sitter";

const require = createRequire(import.meta.url);
let files = process.argv.slice(2);
const listCommands = files[0] === "--commands";
if (listCommands) files = files.slice(1);
if (files.length === 0) {
  console.error("usage: node check.mjs FILE.ps1...");
  process.exit(2);
}

await Parser.init();
const grammar = require.resolve("tree-sitter-powershell/tree-sitter-powershell.wasm");
const language = await Language.load(grammar);
const parser = new Parser();
parser.setLanguage(language);

let failed = false;
for (const file of files) {
  const tree = parser.parse(readFileSync(file, "utf8"));
  if (listCommands) {
    const functions = new Set();
    const commands = [];
    const stack = [tree.rootNode];
    while (stack.length > 0) {
      const node = stack.pop();
      if (node.type === "function_name") functions.add(node.text.toLowerCase());
      if (node.type === "command_name") commands.push(node);
      for (let i = node.childCount - 1; i >= 0; i--) stack.push(node.child(i));
    }
    for (const node of commands) {
      if (functions.has(node.text.toLowerCase())) continue;
      console.log(`${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}: command ${node.text}`);
    }
  }
  if (!tree.rootNode.hasError) continue;
  failed = true;
  const stack = [tree.rootNode];
  while (stack.length > 0) {
    const node = stack.pop();
    if (node.type === "ERROR" || node.isMissing) {
      const text = node.text.split("\n")[0].slice(0, 80);
      console.log(`${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}: ${node.isMissing ? "missing " + node.type : text}`);
      continue;
    }
    for (let i = node.childCount - 1; i >= 0; i--) stack.push(node.child(i));
  }
}
process.exit(failed ? 1 : 0);
