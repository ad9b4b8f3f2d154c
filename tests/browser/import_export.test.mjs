// The import and export page in a real browser against the agent: export of chosen items to a
// file named by the page, import of such a file with the data-source mapping, and the import of
// API connectors from an OpenAPI document, with the failures each step reports. Names and texts
// from the API, files and documents must show as text, never as markup.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { localeTexts, startHarness, watchPage } from './harness.mjs';

const pt = localeTexts('pt-BR');
const XSS = '<img src=x onerror=alert(1)>';

let h;
let api;       // a signed-in request context for setting up and reading the configuration
let localDs;   // the agent's data source "ERP Principal"

before(async () => {
  h = await startHarness();
  const ctx = await h.signedInContext();
  api = ctx.request;
  const post = async (path, data) => {
    const r = await api.post(path, { data });
    assert.ok(r.ok(), `${path}: ${r.status()} ${await r.text()}`);
    return r.json();
  };
  localDs = await post('/api/config/datasources', { name: 'ERP Principal', type: 'postgres', host: '127.0.0.1', port: 1, database: 'erp', username: 'u', password: 'p' });
  await post('/api/config/functions', { name: 'vendas_do_dia', description: 'Vendas <b>do</b> dia', datasource_id: localDs.id, query: 'SELECT 1', active: true });
  await post('/api/config/functions', { name: XSS, description: XSS, datasource_id: localDs.id, query: 'SELECT 2', active: false });
  await post('/api/config/scripts', { name: 'calcula_frete', code: 'package main', language: 'go', active: true });
  await post('/api/config/api-connectors', { name: 'consulta_cep', base_url: 'https://cep.example.com', method: 'GET', path: '/cep/{cep}', auth_type: 'none', active: false });
});
after(async () => { if (h) await h.stop(); });

async function openPage(hash = '') {
  const ctx = await h.signedInContext({ acceptDownloads: true });
  const page = await ctx.newPage();
  const seen = watchPage(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await page.goto('/config/import-export' + hash);
  return { ctx, page, seen, dialogs };
}

async function functionsByName() {
  const r = await api.get('/api/config/functions');
  return (await r.json());
}

// No element made from outside text: the only images are the page's own.
async function assertNoInjectedMarkup(page, dialogs) {
  assert.equal(await page.locator('#conteudoPagina img').count(), 0, 'an <img> was built from outside text');
  assert.deepEqual(dialogs, []);
}

describe('export', () => {
  test('lists the items as text, refuses an empty selection and saves the file under a UTC name of its own', async () => {
    const { ctx, page, seen, dialogs } = await openPage();
    try {
      const fnSection = page.locator('#exportLista .ie-secao[data-kind="functions"]');
      await fnSection.locator('.ie-item').first().waitFor();
      assert.equal(await fnSection.locator('.ie-item').count(), 2);
      assert.equal(await fnSection.locator('.contagem').textContent(), '2');
      // The hostile name and description are shown literally, with the inactive badge.
      const hostile = fnSection.locator('.ie-item', { hasText: XSS });
      assert.equal(await hostile.locator('.ie-item-nome > span').first().textContent(), XSS);
      assert.equal(await hostile.locator('.ie-item-desc').textContent(), XSS);
      assert.equal(await hostile.locator('.selo').textContent(), pt['importexport.inactive']);
      assert.equal(await fnSection.locator('.ie-item', { hasText: 'vendas_do_dia' }).locator('.ie-item-desc').textContent(), 'Vendas <b>do</b> dia');
      // Section titles and icons, in order.
      assert.deepEqual(await page.locator('#exportLista .ie-secao-topo h3').allTextContents(),
        [pt['importexport.section_functions'], pt['importexport.section_scripts'], pt['importexport.section_api']]);
      assert.equal(await page.locator('#exportLista .ie-secao-topo svg.ico').count(), 3);
      await assertNoInjectedMarkup(page, dialogs);

      // Nothing ticked: an alert, and no request.
      let exportPosts = 0;
      page.on('request', (r) => { if (r.url().endsWith('/api/config/export')) exportPosts++; });
      await page.locator('#btnExport').click();
      assert.equal(await page.locator('#exportAlerta [role=alert]').textContent(), pt['importexport.export_empty']);
      assert.equal(exportPosts, 0);

      // Select all functions, and the script.
      await fnSection.locator('.ie-todos-check').check();
      await page.locator('#exportLista .ie-secao[data-kind="scripts"] .ie-item-check').check();
      // The server proposes a local-time name; the page's name is what counts.
      const before = new Date();
      const [download, req] = await Promise.all([
        page.waitForEvent('download'),
        page.waitForRequest((r) => r.url().endsWith('/api/config/export')),
        page.locator('#btnExport').click(),
      ]);
      const sent = JSON.parse(req.postData());
      const all = await functionsByName();
      assert.deepEqual([...sent.function_ids].sort(), all.map((f) => f.id).sort());
      assert.equal(sent.script_ids.length, 1);
      assert.deepEqual(sent.api_connector_ids, []);
      const m = download.suggestedFilename().match(/^brevandor-config-(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})\.json$/);
      assert.ok(m, download.suggestedFilename());
      const stamp = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
      assert.ok(Math.abs(stamp - before.getTime()) < 60000, `UTC stamp ${download.suggestedFilename()} vs ${before.toISOString()}`);
      const file = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
      assert.equal(file.functions.length, 2);
      assert.deepEqual(file.datasources, [{ id: localDs.id, name: 'ERP Principal' }]);
      assert.equal(await page.locator('#btnExport').isDisabled(), false);
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  });

  test('a failed export is reported and the button comes back', async () => {
    const { ctx, page } = await openPage();
    try {
      await page.route('**/api/config/export', (r) => r.fulfill({ status: 500, body: 'boom' }));
      await page.locator('#exportLista .ie-item-check').first().check();
      await page.locator('#btnExport').click();
      await page.locator('#exportAlerta .alert-error').waitFor();
      assert.equal(await page.locator('#exportAlerta .alert-error').textContent(), `${pt['importexport.export_err']} HTTP 500`);
      assert.equal(await page.locator('#btnExport').isDisabled(), false);
    } finally {
      await ctx.close();
    }
  });

  test('lists that fail or are no arrays', async () => {
    const ctx = await h.signedInContext();
    try {
      const page = await ctx.newPage();
      await page.route('**/api/config/scripts', (r) => r.fulfill({ status: 502, body: '' }));
      await page.goto('/config/import-export');
      await page.waitForFunction(() => document.getElementById('exportCarregando').textContent.includes('HTTP'));
      assert.equal(await page.locator('#exportCarregando').textContent(), `${pt['importexport.load_err']} HTTP 502`);

      await page.unroute('**/api/config/scripts');
      await page.route('**/api/config/functions', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"functions":[]}' }));
      await page.reload();
      const fn = page.locator('#exportLista .ie-secao[data-kind="functions"]');
      await fn.waitFor();
      assert.equal(await fn.locator('.ie-vazio').textContent(), pt['importexport.no_items']);
      assert.equal(await fn.locator('.ie-todos-check').count(), 0);
      assert.equal(await page.locator('#exportLista .ie-secao[data-kind="scripts"] .ie-item').count(), 1);
    } finally {
      await ctx.close();
    }
  });
});

function jsonFile(name, data) {
  return { name, mimeType: 'application/json', buffer: Buffer.from(typeof data === 'string' ? data : JSON.stringify(data)) };
}

// A file from another agent: two data-source references named only by their functions.
const foreignFile = {
  version: '1',
  datasources: [],
  functions: [
    { id: 'f-1', name: 'estoque_atual', description: XSS, datasource_id: '  erp principal ', query: 'SELECT 3', active: true, is_from_template: true },
    { id: 'f-2', name: 'clientes_novos', datasource_id: 'crm-legado', query: 'SELECT 4', active: true },
    { id: 'f-3', name: 'nao_marcada', datasource_id: 'crm-legado', query: 'SELECT 5', active: true },
  ],
  scripts: [{ id: 's-1', name: 'script_importado', code: 'package main', language: 'go', timeout: 0, active: true }],
};

describe('import of a file', () => {
  test('refuses files that are no export, and closes an open one', async () => {
    const { ctx, page } = await openPage();
    try {
      await page.locator('#abaImport').click();
      await page.locator('#importArquivo').setInputFiles(jsonFile('ok.json', foreignFile));
      await page.locator('#importArea').waitFor();
      const cases = [
        ['not JSON', '{"functions": ['],
        ['a JSON array', '[{"functions": []}]'],
        ['an object without any of the lists', '{"version":"1","datasources":[{"id":"a","name":"b"}]}'],
        ['lists that are no arrays', '{"functions":{},"scripts":"x","api_connectors":null}'],
      ];
      for (const [name, body] of cases) {
        await page.locator('#importArquivo').setInputFiles(jsonFile('x.json', body));
        await page.locator('#importAlerta .alert-error').waitFor();
        assert.equal(await page.locator('#importAlerta .alert-error').textContent(), pt['importexport.file_invalid'], name);
        assert.equal(await page.locator('#importArea').isHidden(), true, name);
      }
    } finally {
      await ctx.close();
    }
  });

  test('maps data sources, imports the ticked items and keeps unmapped references', async () => {
    const { ctx, page, seen, dialogs } = await openPage();
    try {
      await page.locator('#abaImport').click();
      assert.equal(await page.locator('#painelExport').isHidden(), true);
      await page.locator('#importArquivo').setInputFiles(jsonFile('outro-agente.json', foreignFile));
      await page.locator('#importArea').waitFor();

      // One row per distinct datasource_id, named by it; the blank- and case-insensitive match is chosen.
      const rows = page.locator('#importMapaLinhas .ie-mapa-linha');
      assert.equal(await rows.count(), 2);
      const erp = rows.nth(0);
      assert.equal(await erp.locator('select').inputValue(), localDs.id);
      assert.equal(await erp.evaluate((e) => e.classList.contains('ie-mapa-linha--sem')), false);
      const crm = rows.nth(1);
      assert.equal(await crm.locator('select').inputValue(), '');
      assert.equal(await crm.evaluate((e) => e.classList.contains('ie-mapa-linha--sem')), true);
      assert.equal(await crm.locator('.ie-mapa-nota').textContent(), pt['importexport.ds_unmatched']);
      assert.deepEqual(await crm.locator('option').allTextContents(), [pt['importexport.ds_select'], 'ERP Principal']);
      // The file's items, nothing ticked; the template badge; the description as text.
      assert.equal(await page.locator('#importLista .ie-item-check:checked').count(), 0);
      assert.equal(await page.locator('#importLista .ie-item', { hasText: 'estoque_atual' }).locator('.ie-item-desc').textContent(), XSS);
      assert.equal(await page.locator('#importLista .ie-item', { hasText: 'estoque_atual' }).locator('.selo').textContent(), 'template');
      assert.equal(await page.locator('#importLista .ie-secao[data-kind="api_connectors"] .ie-vazio').textContent(), pt['importexport.no_items']);

      await page.locator('#btnImport').click();
      assert.equal(await page.locator('#importAlerta [role=alert]').textContent(), pt['importexport.import_empty']);

      const beforeNames = new Set((await functionsByName()).map((f) => f.id));
      await page.locator('#importLista .ie-item', { hasText: 'estoque_atual' }).locator('input').check();
      await page.locator('#importLista .ie-item', { hasText: 'clientes_novos' }).locator('input').check();
      await page.locator('#importLista .ie-secao[data-kind="scripts"] .ie-todos-check').check();
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/config/import')),
        page.locator('#btnImport').click(),
      ]);
      const sent = JSON.parse(req.postData());
      assert.deepEqual(sent.functions.map((f) => f.id), ['f-1', 'f-2']);
      assert.deepEqual(sent.scripts.map((s) => s.id), ['s-1']);
      assert.deepEqual(sent.api_connectors, []);
      assert.deepEqual(sent.datasource_map, { '  erp principal ': localDs.id });

      const ok = page.locator('#importResultadoOk');
      await ok.waitFor();
      assert.equal(await ok.locator('strong').textContent(), pt['importexport.import_done']);
      assert.ok((await ok.textContent()).endsWith(
        `2 ${pt['importexport.section_functions']}, 1 ${pt['importexport.section_scripts']}, 0 ${pt['importexport.section_api']}`));
      assert.equal(await page.locator('#btnImport').isDisabled(), false);

      // The agent now holds them: the mapped one on the local data source, the other unchanged.
      const added = (await functionsByName()).filter((f) => !beforeNames.has(f.id));
      const byName = Object.fromEntries(added.map((f) => [f.name, f]));
      assert.equal(byName.estoque_atual.datasource_id, localDs.id);
      assert.equal(byName.clientes_novos.datasource_id, 'crm-legado');
      assert.equal(byName.nao_marcada, undefined);
      await assertNoInjectedMarkup(page, dialogs);
      assert.deepEqual(seen.problems.filter((p) => !p.includes('the server responded with a status')), []);
    } finally {
      await ctx.close();
    }
  });

  test('ids and data-source references named like members of every object ("hasOwnProperty") are items like any other', async () => {
    const file = {
      functions: [
        { id: 'hasOwnProperty', name: 'fn_has_own', description: 'd', datasource_id: 'hasOwnProperty', query: 'SELECT 1', active: true },
        { id: 'constructor', name: 'fn_constructor', description: 'd', datasource_id: 'toString', query: 'SELECT 2', active: true },
        { id: 'f-normal', name: 'fn_normal', description: 'd', datasource_id: 'hasOwnProperty', query: 'SELECT 3', active: true },
      ],
      scripts: [], api_connectors: [],
    };
    const { ctx, page, seen, dialogs } = await openPage();
    try {
      await page.locator('#abaImport').click();
      await page.locator('#importArquivo').setInputFiles(jsonFile('nomes-estranhos.json', file));
      await page.locator('#importArea').waitFor();
      assert.deepEqual(await page.locator('#importMapaLinhas .ie-mapa-linha').evaluateAll((rs) => rs.map((r) => r.getAttribute('data-ref'))),
        ['hasOwnProperty', 'toString']);
      await page.locator('#importLista .ie-secao[data-kind="functions"] .ie-todos-check').check();
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/config/import')),
        page.locator('#btnImport').click(),
      ]);
      assert.deepEqual(JSON.parse(req.postData()).functions.map((f) => f.id), ['hasOwnProperty', 'constructor', 'f-normal']);
      await page.locator('#importResultadoOk').waitFor();
      const names = (await functionsByName()).map((f) => f.name);
      for (const n of ['fn_has_own', 'fn_constructor', 'fn_normal']) assert.ok(names.includes(n), n);
      await assertNoInjectedMarkup(page, dialogs);
      assert.deepEqual(seen.problems.filter((p) => !p.includes('the server responded with a status')), []);
    } finally {
      await ctx.close();
    }
  });

  test('the file\'s own datasources name the mapping rows', async () => {
    const { ctx, page } = await openPage();
    try {
      await page.locator('#abaImport').click();
      await page.locator('#importArquivo').setInputFiles(jsonFile('a.json', {
        datasources: [{ id: 'ds-9', name: XSS }],
        functions: [{ id: 'f', name: 'x', datasource_id: 'ds-9' }],
      }));
      const row = page.locator('#importMapaLinhas .ie-mapa-linha');
      await row.waitFor();
      assert.equal(await row.count(), 1);
      assert.ok((await row.locator('.ie-mapa-nome').textContent()).startsWith(XSS));
      // A file without references hides the mapping.
      await page.locator('#importArquivo').setInputFiles(jsonFile('b.json', { scripts: [{ id: 's', name: 'y' }] }));
      await page.locator('#importMapa').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#importArea').isVisible(), true);
    } finally {
      await ctx.close();
    }
  });

  const answers = [
    {
      name: 'every item failed: the success box with zeros, then the errors as text',
      reply: { status: 200, contentType: 'application/json', body: JSON.stringify({ created: {}, errors: ['função "a": falhou', XSS] }) },
      check: async (page) => {
        const ok = page.locator('#importResultadoOk');
        await ok.waitFor();
        assert.ok((await ok.textContent()).includes(`0 ${pt['importexport.section_functions']}, 0 ${pt['importexport.section_scripts']}, 0 ${pt['importexport.section_api']}`));
        const errs = page.locator('#importResultadoErros');
        assert.equal(await errs.locator('strong').textContent(), pt['importexport.errors']);
        assert.deepEqual(await errs.locator('li').allTextContents(), ['função "a": falhou', XSS]);
      },
    },
    {
      name: 'a plain-text refusal',
      reply: { status: 400, contentType: 'text/plain', body: 'json: cannot decode' },
      check: async (page) => {
        const box = page.locator('#importResultado .alert-error');
        await box.waitFor();
        assert.equal(await box.textContent(), `${pt['importexport.import_err']} json: cannot decode`);
      },
    },
    {
      name: 'a network failure',
      reply: 'abort',
      check: async (page) => {
        const box = page.locator('#importResultado .alert-error');
        await box.waitFor();
        assert.ok((await box.textContent()).startsWith(pt['importexport.import_err'] + ' '));
      },
    },
  ];
  for (const c of answers) {
    test(`import answer: ${c.name}`, async () => {
      const { ctx, page, dialogs } = await openPage();
      try {
        await page.route('**/api/config/import', (r) => (c.reply === 'abort' ? r.abort() : r.fulfill(c.reply)));
        await page.locator('#abaImport').click();
        await page.locator('#importArquivo').setInputFiles(jsonFile('f.json', foreignFile));
        await page.locator('#importLista .ie-item-check').first().check();
        await page.locator('#btnImport').click();
        await c.check(page);
        assert.equal(await page.locator('#btnImport').isDisabled(), false);
        await assertNoInjectedMarkup(page, dialogs);
      } finally {
        await ctx.close();
      }
    });
  }
});

const openapi = {
  openapi: '3.0.0',
  info: { title: 'Loja', version: '1' },
  servers: [{ url: 'https://api.loja.example/v1' }, { url: 'https://sandbox.loja.example/v1' }],
  components: { securitySchemes: { bearerAuth: { type: 'http', scheme: 'bearer' } } },
  security: [{ bearerAuth: [] }],
  paths: {
    '/pedidos': {
      get: { operationId: 'listar_pedidos', tags: ['Pedidos'], summary: 'Lista <b>pedidos</b>' },
      post: { operationId: 'criar_pedido', tags: ['Pedidos'], summary: 'Cria um pedido' },
    },
    '/clientes/{id}': {
      delete: { operationId: 'remover_cliente', tags: [XSS], summary: 'Remove',
        parameters: [{ name: 'id', in: 'path', required: true, schema: { type: 'string' } }] },
    },
  },
};

describe('import from API', () => {
  test('"#api" opens its tab first; each source shows only its own input', async () => {
    const { ctx, page } = await openPage('#api');
    try {
      assert.equal(await page.locator('#painelApi').isVisible(), true);
      assert.equal(await page.locator('#painelExport').isHidden(), true);
      assert.equal(await page.locator('#abaApi').getAttribute('aria-selected'), 'true');
      for (const [value, shown] of [['paste', '#apiFontePaste'], ['url', '#apiFonteUrl'], ['file', '#apiFonteFile']]) {
        await page.locator(`input[name=apiFonte][value=${value}]`).check();
        for (const id of ['#apiFontePaste', '#apiFonteUrl', '#apiFonteFile']) {
          assert.equal(await page.locator(id).isVisible(), id === shown, `${value}: ${id}`);
        }
      }
      // An empty input of any source is refused before anything is sent.
      let posts = 0;
      page.on('request', (r) => { if (r.url().endsWith('/parse-descriptor')) posts++; });
      for (const value of ['file', 'paste', 'url']) {
        await page.locator(`input[name=apiFonte][value=${value}]`).check();
        if (value === 'paste') await page.locator('#apiTexto').fill('   \n ');
        if (value === 'url') await page.locator('#apiUrl').fill('  ');
        await page.locator('#btnAnalisar').click();
        assert.equal(await page.locator('#apiAlerta [role=alert]').textContent(), pt['apiimport.need_input'], value);
      }
      assert.equal(posts, 0);
    } finally {
      await ctx.close();
    }
  });

  test('an OpenAPI document: preview, choices, and the connectors sent with base URL, token and MCP flags', async () => {
    const { ctx, page, seen, dialogs } = await openPage('#api');
    try {
      await page.locator('input[name=apiFonte][value=paste]').check();
      await page.locator('#apiTexto').fill(JSON.stringify(openapi, null, 2));
      await page.locator('#btnAnalisar').click();
      await page.locator('#apiPrevia').waitFor();
      assert.equal(await page.locator('#btnAnalisar').textContent(), pt['apiimport.analyze']);

      assert.equal(await page.locator('#apiFatos').textContent(), `${pt['apiimport.detected']} openapi3 · 3 ${pt['apiimport.operations']}`);
      assert.equal(await page.locator('#apiBaseUrl').inputValue(), 'https://api.loja.example/v1');
      assert.deepEqual(await page.locator('#apiBaseUrls option').evaluateAll((os) => os.map((o) => o.value)),
        ['https://api.loja.example/v1', 'https://sandbox.loja.example/v1']);
      assert.equal(await page.locator('#apiAuthLinha').isVisible(), true);
      assert.equal(await page.locator('#apiAuthTipos').textContent(), 'bearer');

      // Groups in order of their first operation; the hostile tag is a text.
      assert.deepEqual(await page.locator('#apiOperacoes .ie-grupo-topo > span:not(.contagem)').allTextContents(), [XSS, 'Pedidos']);
      assert.deepEqual(await page.locator('#apiOperacoes .ie-grupo-topo .contagem').allTextContents(), ['1', '2']);
      assert.deepEqual(await page.locator('#apiOperacoes .metodo').allTextContents(), ['DELETE', 'GET', 'POST']);
      assert.ok(await page.locator('#apiOperacoes .metodo--delete').count());
      assert.equal(await page.locator('#apiOperacoes .ie-op', { hasText: 'listar_pedidos' }).locator('.ie-op-desc').textContent(), 'Lista <b>pedidos</b>');
      assert.equal(await page.locator('#apiOperacoes .ie-op-check:checked').count(), 3);
      assert.equal(await page.locator('#apiOperacoes .ie-op-mcp-check:checked').count(), 3);
      assert.equal(await page.locator('.ie-op-mcp-check').first().getAttribute('title'), pt['apiimport.mcp_hint']);
      await assertNoInjectedMarkup(page, dialogs);

      // Leave out the POST, clear MCP on the DELETE, pick the sandbox and type a token.
      await page.locator('#apiOperacoes .ie-op', { hasText: 'criar_pedido' }).locator('.ie-op-check').uncheck();
      await page.locator('#apiOperacoes .ie-op', { hasText: 'remover_cliente' }).locator('.ie-op-mcp-check').uncheck();
      assert.equal(await page.locator('#apiOperacoes .ie-ops-todos').isChecked(), false);
      assert.equal(await page.locator('#apiOperacoes .ie-ops-mcp-todos').isChecked(), false);
      await page.locator('#apiBaseUrl').fill(' https://sandbox.loja.example/v1 ');
      await page.locator('#apiAuthValor').fill(' tok-123 ');
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/config/import')),
        page.locator('#btnApiImport').click(),
      ]);
      const sent = JSON.parse(req.postData());
      assert.deepEqual(Object.keys(sent), ['api_connectors']);
      assert.deepEqual(sent.api_connectors.map((c) => [c.name, c.base_url, c.is_public, c.auth_type, c.auth_config.token]), [
        ['remover_cliente', 'https://sandbox.loja.example/v1', false, 'bearer', 'tok-123'],
        ['listar_pedidos', 'https://sandbox.loja.example/v1', true, 'bearer', 'tok-123'],
      ]);
      const ok = page.locator('#apiResultadoOk');
      await ok.waitFor();
      assert.ok((await ok.textContent()).endsWith(`2 ${pt['importexport.section_api']}`));
      assert.ok(!(await ok.textContent()).includes(pt['importexport.section_functions']));
      const stored = await (await api.get('/api/config/api-connectors')).json();
      assert.ok(stored.some((c) => c.name === 'remover_cliente' && c.is_public === false));
      // The token is never shown back by the page.
      assert.equal(await page.locator('#apiAuthValor').getAttribute('type'), 'password');
      assert.deepEqual(seen.problems, []);

      // The head box ticks every operation again, and clears them all.
      await page.locator('#apiOperacoes .ie-ops-todos').check();
      assert.equal(await page.locator('#apiOperacoes .ie-op-check:checked').count(), 3);
      await page.locator('#apiOperacoes .ie-ops-todos').uncheck();
      assert.equal(await page.locator('#apiOperacoes .ie-op-check:checked').count(), 0);
      await page.locator('#btnApiImport').click();
      assert.equal(await page.locator('#apiAlerta [role=alert]').textContent(), pt['importexport.import_empty']);
    } finally {
      await ctx.close();
    }
  });

  test('a YAML file is analysed from its text', async () => {
    const { ctx, page } = await openPage('#api');
    try {
      const yaml = 'swagger: "2.0"\ninfo:\n  title: Frete\n  version: "1"\nhost: frete.example\nbasePath: /api\nschemes: [https]\npaths:\n  /cotacao:\n    get:\n      operationId: cotar\n      responses: {"200": {description: ok}}\n';
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/parse-descriptor')),
        page.locator('#apiArquivo').setInputFiles({ name: 'frete.yaml', mimeType: 'application/yaml', buffer: Buffer.from(yaml) }).then(() => page.locator('#btnAnalisar').click()),
      ]);
      assert.deepEqual(JSON.parse(req.postData()), { source: 'text', content: yaml, format: 'auto' });
      await page.locator('#apiPrevia').waitFor();
      assert.ok((await page.locator('#apiFatos').textContent()).includes('swagger2'));
      assert.equal(await page.locator('#apiBaseUrl').inputValue(), 'https://frete.example/api');
      assert.equal(await page.locator('#apiAuthLinha').isHidden(), true);
      assert.deepEqual(await page.locator('#apiOperacoes .ie-grupo-topo > span:not(.contagem)').allTextContents(), ['cotacao']);
    } finally {
      await ctx.close();
    }
  });

  test('mixed authentication: the value goes only where the type takes it; warnings and methods', async () => {
    const { ctx, page, dialogs } = await openPage('#api');
    try {
      const proposal = {
        detected_format: 'postman',
        base_urls: [],
        connectors: [
          { name: 'a', method: 'get', path: '/a', auth_type: 'bearer', auth_config: null, category: ' ' },
          { name: 'b', method: 'OPTIONS', path: '/b', auth_type: 'none', auth_config: { x: '1' } },
          { name: 'c', method: 'PATCH', path: '/c', auth_type: 'api_key', auth_config: { header: 'X-Key', api_key: '' } },
          { name: 'd', method: 'PUT', path: '/d', auth_type: 'basic', auth_config: { username: 'u', password: '' } },
          { name: 'e', method: 'POST', path: '/e', auth_type: 'oauth2', auth_config: { token_url: 'https://t' } },
        ],
        warnings: [`a: ${XSS}`],
      };
      await page.route('**/api/config/parse-descriptor', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(proposal) }));
      await page.locator('input[name=apiFonte][value=url]').check();
      await page.locator('#apiUrl').fill('https://docs.example/collection.json');
      await page.locator('#btnAnalisar').click();
      await page.locator('#apiPrevia').waitFor();
      assert.equal(await page.locator('#apiBaseUrl').inputValue(), '');
      assert.equal(await page.locator('#apiAuthTipos').textContent(), 'bearer, api_key, basic, oauth2');
      // A blank category and none at all both land in one group.
      assert.deepEqual(await page.locator('#apiOperacoes .ie-grupo-topo > span:not(.contagem)').allTextContents(), [pt['apiimport.ungrouped']]);
      assert.deepEqual(await page.locator('#apiAvisos li').allTextContents(), [`a: ${XSS}`]);
      assert.ok((await page.locator('#apiAvisos strong').textContent()) === pt['apiimport.warnings']);
      assert.deepEqual(await page.locator('#apiOperacoes .metodo').evaluateAll((es) => es.map((e) => e.className)),
        ['metodo metodo--get', 'metodo', 'metodo metodo--patch', 'metodo metodo--put', 'metodo metodo--post']);
      // The MCP head box clears every operation's MCP box.
      await page.locator('#apiOperacoes .ie-ops-mcp-todos').uncheck();
      await page.locator('#apiAuthValor').fill('s3cr3t');
      await page.route('**/api/config/import', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"created":{"api_connectors":5},"errors":[]}' }));
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/config/import')),
        page.locator('#btnApiImport').click(),
      ]);
      const sent = JSON.parse(req.postData()).api_connectors;
      assert.deepEqual(sent.map((c) => c.auth_config), [
        { token: 's3cr3t' }, { x: '1' }, { header: 'X-Key', api_key: 's3cr3t' }, { username: 'u', password: 's3cr3t' }, { token_url: 'https://t' }]);
      assert.ok(sent.every((c) => c.is_public === false));
      // An empty base URL leaves each connector's own.
      assert.ok(sent.every((c) => !('base_url' in c)));
      await page.locator('#apiResultadoOk').waitFor();
      assert.equal(await page.locator('#apiResultadoErros').count(), 0);
      await assertNoInjectedMarkup(page, dialogs);
    } finally {
      await ctx.close();
    }
  });

  test('refused analyses: the server\'s text, or the status when it sent none; the preview goes away', async () => {
    const { ctx, page } = await openPage('#api');
    try {
      // A real refusal: the agent does not download from loopback.
      await page.locator('input[name=apiFonte][value=url]').check();
      await page.locator('#apiUrl').fill(`${h.origin}/static/x.json`);
      await page.locator('#btnAnalisar').click();
      await page.locator('#apiAlerta .alert-error').waitFor();
      const text = await page.locator('#apiAlerta .alert-error').textContent();
      assert.ok(text.startsWith(pt['apiimport.parse_err'] + ' '), text);
      assert.match(text, /destino bloqueado/);

      // An analysis that worked, then one that fails with an empty body.
      await page.locator('input[name=apiFonte][value=paste]').check();
      await page.locator('#apiTexto').fill(JSON.stringify(openapi));
      await page.locator('#btnAnalisar').click();
      await page.locator('#apiPrevia').waitFor();
      await page.route('**/api/config/parse-descriptor', (r) => r.fulfill({ status: 400, body: '' }));
      await page.locator('#btnAnalisar').click();
      await page.locator('#apiAlerta .alert-error').waitFor();
      assert.equal(await page.locator('#apiAlerta .alert-error').textContent(), `${pt['apiimport.parse_err']} HTTP 400`);
      assert.equal(await page.locator('#apiPrevia').isHidden(), true);
      assert.equal(await page.locator('#btnAnalisar').isDisabled(), false);

      // A document with no operations.
      await page.unroute('**/api/config/parse-descriptor');
      await page.route('**/api/config/parse-descriptor', (r) => r.fulfill({ status: 200, contentType: 'application/json',
        body: '{"detected_format":"openapi3","base_urls":["https://x"],"connectors":[],"warnings":[]}' }));
      await page.locator('#btnAnalisar').click();
      await page.locator('#apiPrevia').waitFor();
      assert.equal(await page.locator('#apiOperacoes').textContent(), pt['apiimport.no_operations']);
      assert.equal(await page.locator('#apiAlerta').textContent(), '');
    } finally {
      await ctx.close();
    }
  });

  test('the button reads "analysing" while the request runs', async () => {
    const { ctx, page } = await openPage('#api');
    try {
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/api/config/parse-descriptor', async (r) => { await held; await r.fulfill({ status: 400, body: 'x' }); });
      await page.locator('input[name=apiFonte][value=paste]').check();
      await page.locator('#apiTexto').fill('{}');
      await page.locator('#btnAnalisar').click();
      await page.waitForFunction(() => document.getElementById('btnAnalisar').disabled);
      assert.equal(await page.locator('#btnAnalisar').textContent(), `⏳ ${pt['apiimport.analyzing']}`);
      release();
      await page.locator('#apiAlerta .alert-error').waitFor();
      assert.equal(await page.locator('#btnAnalisar').textContent(), pt['apiimport.analyze']);
    } finally {
      await ctx.close();
    }
  });
});

describe('texts the script draws come from the chosen language', () => {
  for (const code of ['en-US', 'de-DE']) {
    test(code, async () => {
      const texts = localeTexts(code);
      const ctx = await h.signedInContext();
      await ctx.addCookies([{ name: 'locale', value: code, url: h.origin }]);
      try {
        const page = await ctx.newPage();
        const seen = watchPage(page);
        await page.route('**/api/config/api-connectors', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
        await page.goto('/config/import-export');
        await page.locator('#exportLista .ie-secao').first().waitFor();
        assert.deepEqual(await page.locator('#exportLista .ie-secao-topo h3').allTextContents(),
          [texts['importexport.section_functions'], texts['importexport.section_scripts'], texts['importexport.section_api']]);
        assert.equal(await page.locator('#exportLista .ie-todos span').first().textContent(), texts['importexport.select_all']);
        assert.equal(await page.locator('#exportLista .ie-vazio').textContent(), texts['importexport.no_items']);
        await page.locator('#btnExport').click();
        assert.equal(await page.locator('#exportAlerta [role=alert]').textContent(), texts['importexport.export_empty']);
        await page.locator('#abaApi').click();
        assert.equal(await page.locator('#apiTexto').getAttribute('placeholder'), texts['apiimport.paste_placeholder']);
        await page.locator('#btnAnalisar').click();
        assert.equal(await page.locator('#apiAlerta [role=alert]').textContent(), texts['apiimport.need_input']);
        assert.deepEqual(seen.problems, []);
      } finally {
        await ctx.close();
      }
    });
  }
});
