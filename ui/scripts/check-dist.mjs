// Checks the page build against what the program embeds and serves: exactly one HTML document, one
// style sheet and one module script; no inline script or style element in the document (the policy
// admits the script by its hash only); and none of the newer script or style features that the
// window's engine (Chromium 102) lacks.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const problems = [];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [relative(dist, full)];
  });
}

const files = walk(dist).sort();
const html = files.filter((f) => f.endsWith('.html'));
const css = files.filter((f) => f.endsWith('.css'));
const js = files.filter((f) => f.endsWith('.js'));
if (html.length !== 1 || html[0] !== 'index.html') problems.push(`expected index.html only, found ${html}`);
if (css.length !== 1) problems.push(`expected one style sheet, found ${css.length}`);
if (js.length !== 1) problems.push(`expected one script, found ${js.length}`);
if (files.length !== 3) problems.push(`expected 3 files, found ${files.join(', ')}`);

if (html.length === 1 && css.length === 1 && js.length === 1) {
  const doc = readFileSync(join(dist, 'index.html'), 'utf8');
  const scripts = [...doc.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  if (scripts.length !== 1) problems.push(`expected one script element, found ${scripts.length}`);
  for (const [, attrs, body] of scripts) {
    if (body.trim() !== '') problems.push('inline script in the document');
    if (!/type="module"/.test(attrs)) problems.push('script element is not a module');
    if (!attrs.includes(`src="/${js[0]}"`)) problems.push(`script element does not load /${js[0]}`);
  }
  if (/<style\b/i.test(doc)) problems.push('inline style element in the document');
  if (!doc.includes(`href="/${css[0]}"`)) problems.push(`document does not link /${css[0]}`);
  if (/\son[a-z]+=/i.test(doc)) problems.push('inline event handler in the document');

  const script = readFileSync(join(dist, js[0]), 'utf8');
  const newerScript = {
    'Array.prototype.toSorted': /\.toSorted\(/,
    'Array.prototype.toReversed': /\.toReversed\(/,
    'Array.prototype.toSpliced': /\.toSpliced\(/,
    'Array.fromAsync': /Array\.fromAsync\b/,
    'Object.groupBy': /Object\.groupBy\b/,
    'Map.groupBy': /Map\.groupBy\b/,
    'Promise.withResolvers': /Promise\.withResolvers\b/,
    'AbortSignal.timeout': /AbortSignal\.timeout\b/,
    'AbortSignal.any': /AbortSignal\.any\b/,
    'String.prototype.isWellFormed': /\.isWellFormed\(/,
    'String.prototype.toWellFormed': /\.toWellFormed\(/,
    'RegExp v flag': /\/[dgimsuy]*v[dgimsuy]*\.test\(|new RegExp\([^)]*,\s*["'][a-z]*v[a-z]*["']\)/,
  };
  for (const [name, re] of Object.entries(newerScript)) {
    if (re.test(script)) problems.push(`script uses ${name}, which Chromium 102 lacks`);
  }
  const sheet = readFileSync(join(dist, css[0]), 'utf8');
  const newerStyle = {
    ':has()': /:has\(/,
    'container queries': /@container\b/,
    'CSS nesting': /\{[^{}]*&[^{}]*\{/,
    'oklch()': /oklch\(/,
    'color-mix()': /color-mix\(/,
    'dynamic viewport units': /\d(?:dvh|svh|lvh|dvw|svw|lvw)\b/,
  };
  for (const [name, re] of Object.entries(newerStyle)) {
    if (re.test(sheet)) problems.push(`style sheet uses ${name}, which Chromium 102 lacks`);
  }
}

if (problems.length) {
  console.error('check-dist: the page build is not fit to embed:');
  for (const p of problems) console.error(`  - ${p}`);
  process.exit(1);
}
console.log(`check-dist: ok (${files.join(', ')})`);
