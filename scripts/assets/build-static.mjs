// Regenerates the console's browser assets from the pinned npm packages of this folder:
//   connector/static/                 fonts, language logos, brand images, the code editor
//   connector/templates/_icons.html   the interface icons as inline SVG templates
// Run through scripts/build-static.sh (it installs the packages from the lockfile first).
// The output is committed, so building the agent never needs npm.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const staticDir = path.join(repo, 'connector', 'static');
const templatesDir = path.join(repo, 'connector', 'templates');
const pkgDir = (name) => path.join(here, 'node_modules', name);

function write(rel, data) {
  const file = path.join(staticDir, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

function copy(from, rel) {
  write(rel, fs.readFileSync(from));
}

// ---- fonts: Latin and Latin Extended subsets as WOFF2, with their licences
function buildFonts() {
  const archivo = pkgDir('@fontsource-variable/archivo');
  const sans = pkgDir('@fontsource/ibm-plex-sans');
  const mono = pkgDir('@fontsource/ibm-plex-mono');
  for (const subset of ['latin', 'latin-ext']) {
    copy(path.join(archivo, 'files', `archivo-${subset}-wdth-normal.woff2`), `fonts/archivo-${subset}-wdth-normal.woff2`);
    for (const w of [400, 600]) {
      copy(path.join(sans, 'files', `ibm-plex-sans-${subset}-${w}-normal.woff2`), `fonts/ibm-plex-sans-${subset}-${w}-normal.woff2`);
    }
    for (const w of [400, 500]) {
      copy(path.join(mono, 'files', `ibm-plex-mono-${subset}-${w}-normal.woff2`), `fonts/ibm-plex-mono-${subset}-${w}-normal.woff2`);
    }
  }
  copy(path.join(archivo, 'LICENSE'), 'fonts/LICENSE-archivo.txt');
  copy(path.join(sans, 'LICENSE'), 'fonts/LICENSE-ibm-plex-sans.txt');
  copy(path.join(mono, 'LICENSE'), 'fonts/LICENSE-ibm-plex-mono.txt');
}

// ---- the code editor: core, three modes and the bracket-matching add-on, minified
async function buildCodeMirror() {
  const { minify } = require('terser');
  const CleanCSS = require('clean-css');
  const cm = pkgDir('codemirror');
  const version = JSON.parse(fs.readFileSync(path.join(cm, 'package.json'), 'utf8')).version;
  const banner = `/*! CodeMirror ${version} | (c) Marijn Haverbeke and others | MIT license: LICENSE */\n`;
  const scripts = [
    ['lib/codemirror.js', 'lib/codemirror/codemirror.min.js'],
    ['mode/go/go.js', 'lib/codemirror/mode/go.min.js'],
    ['mode/javascript/javascript.js', 'lib/codemirror/mode/javascript.min.js'],
    ['mode/python/python.js', 'lib/codemirror/mode/python.min.js'],
    ['addon/edit/matchbrackets.js', 'lib/codemirror/addon/edit/matchbrackets.min.js'],
  ];
  for (const [from, to] of scripts) {
    const src = fs.readFileSync(path.join(cm, from), 'utf8');
    const out = await minify(src, { compress: true, mangle: true, format: { comments: false } });
    write(to, banner + out.code + '\n');
  }
  const css = new CleanCSS({ level: 1 }).minify(fs.readFileSync(path.join(cm, 'lib/codemirror.css'), 'utf8'));
  if (css.errors.length) throw new Error(css.errors.join('\n'));
  write('lib/codemirror/codemirror.min.css', banner + css.styles + '\n');
  copy(path.join(cm, 'LICENSE'), 'lib/codemirror/LICENSE');
}

// ---- logos of the three script languages, in their usual colours
function buildLanguageLogos() {
  const si = pkgDir('simple-icons');
  const logos = { go: ['go', '#00ADD8'], javascript: ['javascript', '#F7DF1E'], python: ['python', '#3776AB'] };
  for (const [name, [slug, colour]] of Object.entries(logos)) {
    let svg = fs.readFileSync(path.join(si, 'icons', `${slug}.svg`), 'utf8');
    svg = svg.replace('<svg ', `<svg width="24" height="24" fill="${colour}" `);
    write(`icons/${name}.svg`, svg.trim() + '\n');
  }
}

// ---- interface icons: inline SVG templates, one per icon, sized by the template's argument
const icons = {
  'ico-visao': 'house',
  'ico-db': 'database',
  'ico-function': 'braces',
  'ico-script': 'square-terminal',
  'ico-conector': 'plug',
  'ico-dicionario': 'book-open',
  'ico-troca': 'arrow-left-right',
  'ico-token': 'key-round',
  'ico-grupo': 'users',
  'ico-novo': 'plus',
  'ico-editar': 'pencil',
  'ico-excluir': 'trash-2',
  'ico-testar': 'flask-conical',
  'ico-executar': 'play',
  'ico-pasta': 'folder',
  'ico-globo': 'globe',
  'ico-cadeado': 'lock',
  'ico-check': 'check',
  'ico-x': 'x',
  'ico-alerta': 'circle-alert',
  'ico-ia': 'sparkles',
  'ico-recarregar': 'refresh-cw',
  'ico-sair': 'log-out',
  'ico-raio': 'zap',
  'ico-servidor': 'server',
  'ico-base': 'table',
  'ico-busca': 'search',
  'ico-seta-baixo': 'chevron-down',
  'ico-salvar': 'save',
  'ico-baixar': 'download',
  'ico-enviar': 'upload',
  'ico-engrenagem': 'settings',
  'ico-nuvem': 'cloud',
};

function buildIconTemplates() {
  const lucide = pkgDir('lucide-static');
  const version = JSON.parse(fs.readFileSync(path.join(lucide, 'package.json'), 'utf8')).version;
  let out = `{{/* Interface icons: one template per icon, called with the side in pixels.
   Drawings from Lucide ${version} (ISC license, see static/icons/LICENSE-lucide.txt).
   Generated by scripts/build-static.sh: edit the list there, not this file. */}}\n`;
  for (const [name, slug] of Object.entries(icons)) {
    const svg = fs.readFileSync(path.join(lucide, 'icons', `${slug}.svg`), 'utf8');
    const body = [...svg.matchAll(/<(path|circle|rect|line|polyline|polygon|ellipse)\b[^>]*\/>/g)]
      .map((m) => m[0].replace(/\s+/g, ' ').replace(' />', '/>'))
      .join('');
    if (!body) throw new Error(`icon ${slug}: no drawing found`);
    const stroke = name === 'ico-check' ? '2.4' : '1.6';
    out += `{{define "${name}"}}<svg class="ico" width="{{.}}" height="{{.}}" viewBox="0 0 24 24" fill="none" ` +
      `stroke="currentColor" stroke-width="${stroke}" stroke-linecap="round" stroke-linejoin="round" ` +
      `aria-hidden="true" focusable="false">${body}</svg>{{end}}\n`;
  }
  fs.writeFileSync(path.join(templatesDir, '_icons.html'), out);
  copy(path.join(lucide, 'LICENSE'), 'icons/LICENSE-lucide.txt');
}

// Chromium writes PNGs with fast compression: deflate the image data again at the highest level
// (same pixels, same filters) so the 1024-pixel images stay small.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function recompressPng(png) {
  const chunks = [];
  const idat = [];
  for (let i = 8; i < png.length;) {
    const len = png.readUInt32BE(i);
    const type = png.toString('latin1', i + 4, i + 8);
    const data = png.subarray(i + 8, i + 8 + len);
    if (type === 'IDAT') {
      if (!idat.length) chunks.push({ type: 'IDAT' });
      idat.push(data);
    } else {
      chunks.push({ type, data });
    }
    i += 12 + len;
  }
  const packed = zlib.deflateSync(zlib.inflateSync(Buffer.concat(idat)), { level: 9, memLevel: 9 });
  const parts = [png.subarray(0, 8)];
  for (const c of chunks) {
    const data = c.type === 'IDAT' ? packed : c.data;
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(c.type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    parts.push(head, data, crc);
  }
  return Buffer.concat(parts);
}

// ---- brand images: our own SVG drawings, rendered to PNG in headless Chromium
async function buildBrandImages() {
  const { chromium } = require('playwright-core');
  const brand = path.join(here, 'brand');
  const fontUrl = pathToFileURL(path.join(pkgDir('@fontsource-variable/archivo'), 'files', 'archivo-latin-wdth-normal.woff2'));
  const images = [
    ['brevandor-icon.svg', 'images/brevandor-icon.png', 1024, 1024],
    ['brevandor-mark.svg', 'images/brevandor-mark.png', 128, 130],
    ['brevandor-logo.svg', 'images/brevandor-logo.png', 1024, 1024],
    ['brevandor-logo-wide.svg', 'images/brevandor-logo-wide.png', 440, 140],
  ];
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--font-render-hinting=none'],
  });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brand-'));
  try {
    const page = await browser.newPage({ deviceScaleFactor: 1 });
    for (const [src, dst, w, h] of images) {
      const svg = fs.readFileSync(path.join(brand, src), 'utf8');
      const html = `<!doctype html><html><head><style>
        @font-face { font-family: 'Archivo Variable'; src: url(${fontUrl}) format('woff2'); font-weight: 100 900; font-stretch: 62% 125%; }
        html, body { margin: 0; padding: 0; background: transparent; }
        svg { display: block; }
        </style></head><body>${svg}</body></html>`;
      const file = path.join(tmp, 'page.html');
      fs.writeFileSync(file, html);
      await page.setViewportSize({ width: w, height: h });
      await page.goto(pathToFileURL(file).href);
      await page.evaluate(() => document.fonts.ready);
      const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: w, height: h } });
      write(dst, recompressPng(png));
    }
  } finally {
    await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

fs.rmSync(staticDir, { recursive: true, force: true });
fs.mkdirSync(staticDir, { recursive: true });
buildFonts();
await buildCodeMirror();
buildLanguageLogos();
buildIconTemplates();
await buildBrandImages();
console.log(`static files written to ${path.relative(repo, staticDir)}/ and templates/_icons.html`);
