// Checks the JavaScript lines a change adds or edits against prettier's layout (.prettierrc.json):
// each file is formatted in memory and every changed line that the formatted text does not hold as
// it stands is reported. Lines outside the change are not judged, so files written before the rule
// need not be rewritten at once.
//   node scripts/check-js-format.mjs BASE FILE...
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const require = createRequire(resolve(root, 'tests/browser/package.json'));
let prettier;
try {
  const module = await import(require.resolve('prettier'));
  prettier = module.getFileInfo ? module : module.default;
} catch {
  console.error('check-format: prettier is missing (scripts/setup installs it)');
  process.exit(1);
}

// The line numbers (1-based) that the diff against base adds or changes in file.
function changedLines(base, file) {
  const diff = execFileSync('git', ['diff', '-U0', base, '--', file], { cwd: root, encoding: 'utf8' });
  const lines = new Set();
  for (const m of diff.matchAll(/^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@/gm)) {
    const start = Number(m[1]);
    const count = m[2] === undefined ? 1 : Number(m[2]);
    for (let i = 0; i < count; i++) lines.add(start + i);
  }
  return lines;
}

const [base, ...files] = process.argv.slice(2);
let failed = false;
for (const file of files) {
  const path = resolve(root, file);
  const info = await prettier.getFileInfo(path, { ignorePath: resolve(root, '.prettierignore') });
  if (info.ignored || !info.inferredParser) continue;
  const text = readFileSync(path, 'utf8');
  const options = { ...(await prettier.resolveConfig(path)), filepath: path };
  let formatted;
  try {
    formatted = await prettier.format(text, options);
  } catch (error) {
    console.error(`${file}: prettier cannot read it: ${error.message}`);
    failed = true;
    continue;
  }
  // A changed line passes when the formatted text holds it, trimmed, at about its place.
  const want = formatted.split('\n').map((l) => l.trimEnd());
  const have = text.split('\n');
  const wanted = new Set(want);
  for (const n of changedLines(base, file)) {
    const line = (have[n - 1] ?? '').trimEnd();
    if (line === '' || wanted.has(line)) continue;
    const near = want.slice(Math.max(0, n - 40), n + 40).find((l) => l.trim() === line.trim() && l !== line);
    console.error(`${file}:${n}: not as prettier lays it out${near ? ` (expected "${near}")` : ''}: ${line}`);
    failed = true;
  }
}
if (failed)
  console.error('check-format: format the lines above (tests/browser/node_modules/.bin/prettier --write FILE)');
process.exit(failed ? 1 : 0);
