// The query functions page and its parameter editor in a real browser: the grouped list, the
// dialog (create, edit, categories, data sources, parameters), the card actions (test, register,
// delete), the reload and the two AI helpers, with values from the API always shown as text.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { localeTexts, startHarness, until, watchPage } from './harness.mjs';

const pt = localeTexts('pt-BR');
const XSS = '<img src=x onerror="window.__xss=1">';

let h;
let ctx;
before(async () => {
  // The backend takes note of deletions at once (a refusal would be retried with pauses).
  h = await startHarness({ backendRoutes: { 'DELETE /api/connector/functions/*': () => ({ status: 204 }) } });
  ctx = await h.signedInContext();
});
after(async () => {
  if (process.env.FUNCTIONS_TEST_DEBUG) console.log(h.backendCalls.map((c) => `${c.method} ${c.url}`).join('\n'));
  if (ctx) await ctx.close().catch(() => {});
  if (h) await h.stop();
});

// ---- API helpers -------------------------------------------------------------------------------

async function apiList(kind) {
  const r = await ctx.request.get(`/api/config/${kind}`);
  assert.equal(r.status(), 200);
  return r.json();
}
async function apiCreate(kind, record) {
  const r = await ctx.request.post(`/api/config/${kind}`, { data: record });
  assert.equal(r.status(), 201, await r.text());
  return r.json();
}
async function resetConfig() {
  for (const kind of ['functions', 'datasources']) {
    for (const item of await apiList(kind)) await ctx.request.delete(`/api/config/${kind}/${item.id}`);
  }
}
function fnRecord(over) {
  return { name: 'f', description: 'd', datasource_id: 'erp', query: 'SELECT 1', parameters: [], cache_minutes: 0,
    active: true, is_public: false, ...over };
}
function dsRecord(over) {
  return { name: 'erp', type: 'postgres', host: '127.0.0.1', port: 1, database: 'db', username: 'u', password: 'p',
    ssl: false, active: true, ...over };
}

// ---- page helpers ------------------------------------------------------------------------------

// Opens the page and waits until its lists are loaded; browser dialogs are recorded and answered
// (confirm: `confirmAnswer`).
async function openPage(options = {}) {
  const page = await ctx.newPage();
  const seen = watchPage(page);
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && options.confirmAnswer === false) await d.dismiss(); else await d.accept();
  });
  const loaded = page.waitForResponse((r) => r.url().endsWith('/api/config/functions') && r.request().method() === 'GET');
  await page.goto('/config/functions');
  await loaded;
  await page.waitForFunction(() => document.getElementById('funcDatasource').options.length > 0);
  return { page, seen, dialogs };
}
async function nextDialog(dialogs, count) {
  if (!(await until(() => dialogs.length >= count))) throw new Error(`expected ${count} dialogs, saw ${JSON.stringify(dialogs)}`);
  return dialogs[count - 1];
}
function card(page, name) {
  return page.locator('.fn-card').filter({ has: page.locator('.fn-nome', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });
}
async function paramsJson(page) {
  await page.locator('.param-tab[data-param-tab="json"]').click();
  return JSON.parse(await page.locator('#parametersJson').inputValue());
}
async function openEdit(page, name) {
  await card(page, name).locator('.btn-edit').click();
  await page.locator('#functionModal.active').waitFor();
}

beforeEach(resetConfig);

// ---- the parameter editor ----------------------------------------------------------------------

describe('parameter editor', () => {
  test('is served as a script and labels its cards in the page language', async () => {
    const r = await ctx.request.get('/templates/param_editor.js');
    assert.equal(r.status(), 200);
    assert.match(r.headers()['content-type'], /^application\/javascript/);
    await ctx.addCookies([{ name: 'locale', value: 'en-US', url: h.origin }]);
    try {
      const { page, seen } = await openPage();
      await page.locator('#btnNovaFuncao').click();
      await page.locator('#btnAddParam').click();
      const en = localeTexts('en-US');
      const label = await page.locator('#visual-param-0 label[for="param-name-0"]').textContent();
      assert.equal(label, en['params.name']);
      assert.equal(await page.locator('#visual-param-0 input[data-field="name"]').getAttribute('placeholder'), en['params.name_placeholder']);
      assert.deepEqual(seen.problems, []);
      await page.close();
    } finally {
      await ctx.addCookies([{ name: 'locale', value: 'pt-BR', url: h.origin }]);
    }
  });

  test('a stored list shows in the cards and comes back in the editor\'s shape', async () => {
    await apiCreate('datasources', dsRecord());
    const stored = [
      { name: 'limite', type: 'number', description: 'diz "oi" <b>x</b>', required: true, default_value: '3', minimum: 0, maximum: 10.5 },
      { name: 'codigo', type: 'string', required: false, minLength: 0, maxLength: 8, pattern: '^[A-Z]+$', enum: ['A', 'B'] },
      { name: 'quando', type: 'date', required: false, items: { name: 'x', type: 'string', required: false } },
      { name: 'ids', type: 'array', required: false, minItems: 1, maxItems: 3 },
    ];
    await apiCreate('functions', fnRecord({ name: 'com_params', parameters: stored }));
    const { page } = await openPage();
    await openEdit(page, 'com_params');
    assert.equal(await page.locator('.visual-param-item').count(), 4);
    assert.equal(await page.locator('#param-minimum-0').inputValue(), '0');
    assert.equal(await page.locator('#param-minLength-1').inputValue(), '0');
    assert.equal(await page.locator('#param-description-0').inputValue(), 'diz "oi" <b>x</b>');
    assert.equal(await page.locator('#param-type-2').inputValue(), 'string');   // "date" is not offered
    assert.deepEqual(await page.locator('#enum-1 .enum-value').evaluateAll((els) => els.map((e) => e.value)), ['A', 'B']);
    assert.equal(await page.locator('#visual-param-0 b').count(), 0);

    assert.deepEqual(await paramsJson(page), [
      { name: 'limite', type: 'number', description: 'diz "oi" <b>x</b>', required: true, default_value: '3', minimum: 0, maximum: 10.5 },
      { name: 'codigo', type: 'string', required: false, minLength: 0, maxLength: 8, pattern: '^[A-Z]+$', enum: ['A', 'B'] },
      { name: 'quando', type: 'string', required: false },
      { name: 'ids', type: 'array', required: false, minItems: 1, maxItems: 3 },
    ]);
    await page.close();
  });

  test('typed values: integers cut, decimals kept, defaults as text, blank names and values left out', async () => {
    const { page } = await openPage();
    await page.locator('#btnNovaFuncao').click();
    const add = page.locator('#btnAddParam');
    await add.click();
    await page.locator('#param-name-0').fill('  texto  ');
    await page.locator('#param-minLength-0').fill('7.9');
    await page.locator('#param-description-0').fill('  ');
    await page.locator('#visual-param-0 .param-add-enum').click();
    await page.locator('#visual-param-0 .param-add-enum').click();
    await page.locator('#enum-0 .enum-value').nth(0).fill(' X ');
    await page.locator('#enum-0 .enum-value').nth(1).fill('   ');
    await add.click();
    await page.locator('#param-name-1').fill('valor');
    await page.locator('#param-type-1').selectOption('number');
    await page.locator('#param-minimum-1').fill('7.9');
    await page.locator('#param-default_value-1').fill('3');
    await page.locator('#param-required-1').check();
    await add.click();   // stays without a name
    await add.click();
    await page.locator('#param-name-3').fill('sai');
    await page.locator('#visual-param-3 .param-remove').click();
    assert.equal(await page.locator('#visual-param-3').count(), 0);

    assert.deepEqual(await paramsJson(page), [
      { name: 'texto', type: 'string', required: false, minLength: 7, enum: ['X'] },
      { name: 'valor', type: 'number', required: true, default_value: '3', minimum: 7.9 },
    ]);
    await page.close();
  });

  test('a type change keeps the fields the new type shows and drops the others', async () => {
    const { page } = await openPage();
    await page.locator('#btnNovaFuncao').click();
    await page.locator('#btnAddParam').click();
    await page.locator('#param-name-0').fill('n');
    await page.locator('#param-type-0').selectOption('integer');
    await page.locator('#param-minimum-0').fill('2');
    assert.equal(await page.locator('#param-minimum-0').getAttribute('step'), '1');
    await page.locator('#param-type-0').selectOption('number');
    assert.equal(await page.locator('#param-minimum-0').inputValue(), '2');
    assert.equal(await page.locator('#param-minimum-0').getAttribute('step'), '0.01');
    await page.locator('#param-type-0').selectOption('boolean');
    assert.equal(await page.locator('#type-specific-0 .param-field').count(), 0);
    // The JSON text followed each change.
    assert.deepEqual(JSON.parse(await page.locator('#parametersJson').inputValue()), [{ name: 'n', type: 'boolean', required: false }]);
    await page.close();
  });

  test('JSON text that is not a list of parameters gives no cards', async () => {
    const { page, seen } = await openPage();
    await page.locator('#btnNovaFuncao').click();
    const cases = [
      { name: 'invalid JSON', text: '[{"name": ', back: '[]' },
      { name: 'an object', text: '{"name": "x"}', back: '[]' },
      { name: 'empty', text: '   ', back: '[]' },
    ];
    for (const c of cases) {
      await page.locator('.param-tab[data-param-tab="visual"]').click();
      await page.locator('#btnAddParam').click();
      await page.locator('.param-tab[data-param-tab="json"]').click();
      await page.locator('#parametersJson').fill(c.text);
      await page.locator('.param-tab[data-param-tab="visual"]').click();
      assert.equal(await page.locator('.visual-param-item').count(), 0, c.name);
      assert.equal(await page.evaluate(() => parameterCounter), 0, c.name);
      await page.locator('.param-tab[data-param-tab="json"]').click();
      assert.equal(await page.locator('#parametersJson').inputValue(), c.back, c.name);
    }
    assert.ok(seen.problems.some((p) => p.includes('Erro ao parsear JSON de parâmetros:')), seen.problems.join('\n'));
    assert.ok(seen.problems.some((p) => p.includes('Parameters must be an array')), seen.problems.join('\n'));
    // collectParameters hands an object over as it is.
    await page.locator('#parametersJson').fill('{"a": 1}');
    assert.deepEqual(await page.evaluate(() => collectParameters()), { a: 1 });
    await page.close();
  });
});

// ---- the list ----------------------------------------------------------------------------------

describe('list of functions', () => {
  test('groups by category, counts whole groups, keeps list order and puts root functions last', async () => {
    await apiCreate('datasources', dsRecord());
    for (const [name, category] of [['r1', ''], ['s_detail', 'Sales/Monthly/Detail'], ['s_top', 'Sales'], ['a_one', 'Alpha'],
      ['s_month', 'Sales/Monthly'], ['s_top2', 'Sales'], ['r2', '']]) {
      await apiCreate('functions', fnRecord({ name, category }));
    }
    const { page, seen } = await openPage();
    const groups = await page.locator('#functionsList > .fn-grupo').evaluateAll((els) => els.map((g) => ({
      title: g.querySelector(':scope > .fn-grupo-cabeca .fn-grupo-nome').textContent,
      count: g.querySelector(':scope > .fn-grupo-cabeca .contagem').textContent,
      direct: [...g.querySelectorAll(':scope > .fn-grupo-corpo > .fn-lista .fn-nome')].map((e) => e.textContent),
      subs: [...g.querySelectorAll(':scope > .fn-grupo-corpo > .fn-subgrupo')].map((s) => [
        s.querySelector('.fn-grupo-nome').textContent, s.querySelector('.contagem').textContent,
        [...s.querySelectorAll('.fn-nome')].map((e) => e.textContent)]),
    })));
    assert.deepEqual(groups, [
      { title: 'Alpha', count: '1', direct: ['a_one'], subs: [] },
      { title: 'Sales', count: '4', direct: ['s_top', 's_top2'], subs: [['Monthly', '1', ['s_month']], ['Monthly/Detail', '1', ['s_detail']]] },
    ]);
    const rootNames = await page.locator('#functionsList > .fn-lista .fn-nome').allTextContents();
    assert.deepEqual(rootNames, ['r1', 'r2']);
    assert.equal(await page.locator('#functionsEmpty').isVisible(), false);
    assert.deepEqual(seen.problems, []);
    await page.close();
  });

  test('no functions shows the empty state', async () => {
    const { page } = await openPage();
    assert.equal(await page.locator('#functionsEmpty').isVisible(), true);
    assert.equal(await page.locator('#functionsEmpty h3').textContent(), pt['functions.empty_title']);
    assert.equal(await page.locator('#functionsEmpty svg.ico').evaluate((e) => e.getBoundingClientRect().width), 44);
    await page.close();
  });

  test('a card shows its facts and badges, with markup in values as text', async () => {
    const ds = await apiCreate('datasources', dsRecord({ name: `db ${XSS}`, type: 'mysql' }));
    await apiCreate('functions', fnRecord({ name: XSS, description: `<b>desc</b> ${XSS}`, datasource_id: ds.id,
      query: `SELECT '<script>alert(1)</script>'`, cache_minutes: 15, is_public: true,
      parameters: [{ name: 'a', type: 'string', required: false }, { name: 'b', type: 'string', required: false }] }));
    await apiCreate('functions', fnRecord({ name: 'sem_ds', datasource_id: 'nao_existe', active: false }));
    await apiCreate('functions', fnRecord({ name: 'ds_vazio', datasource_id: '' }));
    await apiCreate('functions', fnRecord({ name: 'modelo', is_from_template: true, template_config_id: 't1' }));
    const { page } = await openPage();

    const c = card(page, XSS);
    assert.equal(await c.locator('.fn-descricao').textContent(), `<b>desc</b> ${XSS}`);
    assert.equal(await c.locator('.fn-fato-ds').textContent(), `db ${XSS}`);   // found by id
    assert.equal(await c.locator('.fn-fato-params').textContent(), `2 ${pt['functions.params_count']}`);
    assert.equal(await c.locator('.fn-fato-cache').textContent(), `${pt['functions.cache']} 15min`);
    assert.equal(await c.locator('.fn-sql').textContent(), `SELECT '<script>alert(1)</script>'`);
    assert.equal(await c.locator('.fn-selo-mcp').textContent(), 'MCP');
    assert.equal(await c.locator('.fn-selo-status').textContent(), pt['functions.active_fem']);
    assert.equal(await c.locator('.btn-edit').count(), 1);
    assert.equal(await page.locator('.fn-card img').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    const missing = card(page, 'sem_ds');
    assert.equal(await missing.locator('.fn-fato-ds').textContent(), 'nao_existe');
    assert.equal(await missing.locator('.fn-selo-status').textContent(), pt['functions.inactive_fem']);
    assert.equal(await missing.locator('.fn-fato-cache').count(), 0);
    assert.equal(await card(page, 'ds_vazio').locator('.fn-fato-ds').textContent(), pt['functions.unknown']);

    const tpl = card(page, 'modelo');
    assert.equal(await tpl.locator('.fn-selo-template').textContent(), 'Template');
    assert.equal(await tpl.locator('.btn-edit').count(), 0);
    assert.equal(await tpl.locator('.btn-delete').count(), 0);
    assert.equal(await tpl.locator('.btn-test').count(), 1);
    await page.close();
  });
});

// ---- the dialog --------------------------------------------------------------------------------

describe('dialog', () => {
  test('creates a function with a new category and only active data sources offered', async () => {
    await apiCreate('datasources', dsRecord({ name: 'erp', type: 'postgres' }));
    await apiCreate('datasources', dsRecord({ name: 'velho', type: 'mysql', active: false }));
    await apiCreate('functions', fnRecord({ name: 'existente', category: 'Vendas' }));
    const { page, dialogs } = await openPage();
    await page.locator('#btnNovaFuncao').click();
    assert.equal(await page.locator('#modalTitle').textContent(), pt['functions.modal_new_title']);
    assert.equal(await page.locator('#funcActive').isChecked(), true);
    const dsOptions = await page.locator('#funcDatasource option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(dsOptions, [['', pt['functions.select_placeholder']], ['erp', 'erp (postgres)']]);
    const catOptions = await page.locator('#funcCategory option').allTextContents();
    assert.deepEqual(catOptions, [pt['functions.no_category'], 'Vendas', pt['functions.new_category_option']]);

    await page.locator('#funcName').fill('vendas_mes');
    await page.locator('#funcCategory').selectOption({ label: pt['functions.new_category_option'] });
    assert.equal(await page.locator('#funcCategoryNew').isVisible(), true);
    assert.equal(await page.locator('#btnCategoryToggle').textContent(), pt['functions.category_existing_toggle']);
    await page.locator('#funcCategoryNew').fill('  Vendas/Mensal  ');
    await page.locator('#funcDescription').fill('Vendas do mês');
    await page.locator('#funcDatasource').selectOption('erp');
    await page.locator('#funcQuery').fill('SELECT * FROM vendas WHERE mes = :mes');
    await page.locator('#btnAddParam').click();
    await page.locator('#param-name-0').fill('mes');
    await page.locator('#param-type-0').selectOption('integer');
    await page.locator('#param-minimum-0').fill('1.5');   // off the field's step: the browser's check must not stop the save
    await page.locator('.param-tab[data-param-tab="json"]').click();
    await page.locator('#funcCache').fill('');
    await page.locator('#funcPublic').check();

    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/config/functions') && r.method() === 'POST'),
      page.locator('#btnSalvar').click(),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), {
      name: 'vendas_mes', description: 'Vendas do mês', category: 'Vendas/Mensal', datasource_id: 'erp',
      query: 'SELECT * FROM vendas WHERE mes = :mes', parameters: [{ name: 'mes', type: 'integer', required: false, minimum: 1.5 }],
      cache_minutes: 0, active: true, is_public: true,
    });
    assert.equal((await nextDialog(dialogs, 1)).message, pt['functions.saved_ok']);
    assert.equal(await page.locator('#functionModal').isVisible(), false);
    await card(page, 'vendas_mes').waitFor();
    assert.equal(await page.locator('.fn-subgrupo[data-path="Vendas/Mensal"] .fn-nome').textContent(), 'vendas_mes');
    await page.close();
  });

  test('required fields and bad parameter JSON stop the save before anything is sent', async () => {
    await apiCreate('datasources', dsRecord());
    const { page, dialogs } = await openPage();
    let posts = 0;
    page.on('request', (r) => { if (r.url().includes('/api/config/functions') && r.method() !== 'GET') posts++; });
    await page.locator('#btnNovaFuncao').click();
    await page.locator('#btnSalvar').click();   // the form's own checks
    await page.locator('#funcName').fill('x');
    await page.locator('#funcDescription').fill('d');
    await page.locator('#funcDatasource').selectOption('erp');
    await page.locator('#funcQuery').fill('SELECT 1');
    await page.locator('.param-tab[data-param-tab="json"]').click();
    await page.locator('#parametersJson').fill('[{"name": "a",');
    await page.locator('#btnSalvar').click();
    const d = await nextDialog(dialogs, 1);
    assert.match(d.message, /^JSON de parâmetros inválido: /);
    assert.equal(await page.locator('#functionModal').isVisible(), true);
    assert.equal(posts, 0);
    await page.close();
  });

  test('edit: inactive data source must be replaced, unknown category is offered, collapsed groups and scroll stay', async () => {
    await apiCreate('datasources', dsRecord({ name: 'erp' }));
    const old = await apiCreate('datasources', dsRecord({ name: 'antigo', active: false }));
    for (let i = 0; i < 12; i++) await apiCreate('functions', fnRecord({ name: `filler_${i}`, category: 'Aaa' }));
    const fn = await apiCreate('functions', fnRecord({ name: 'editar_me', category: 'Zeta/Sub', datasource_id: old.name,
      parameters: [{ name: 'p', type: 'number', required: false, minimum: 0 }] }));
    const { page, dialogs } = await openPage();
    await page.locator('.fn-grupo[data-path="Aaa"] > .fn-grupo-cabeca').click();
    assert.equal(await page.locator('.fn-grupo[data-path="Aaa"] > .fn-grupo-corpo').isVisible(), false);
    await page.setViewportSize({ width: 1360, height: 500 });
    await page.evaluate(() => window.scrollTo(0, 120));
    const scroll = await page.evaluate(() => window.scrollY);
    assert.ok(scroll > 0);

    await openEdit(page, 'editar_me');
    assert.equal(await page.locator('#modalTitle').textContent(), pt['functions.modal_edit_title']);
    assert.equal(await page.locator('#funcDatasource').inputValue(), '');
    assert.equal(await page.locator('#funcCategory').inputValue(), 'Zeta/Sub');
    assert.equal(await page.locator('#param-minimum-0').inputValue(), '0');
    let puts = 0;
    page.on('request', (r) => { if (r.method() === 'PUT') puts++; });
    await page.locator('#btnSalvar').click();
    assert.equal(puts, 0);
    await page.locator('#funcDatasource').selectOption('erp');
    await page.locator('#funcDescription').fill(`nova ${XSS}`);
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith(`/api/config/functions/${fn.id}`) && r.method() === 'PUT'),
      page.locator('#btnSalvar').click(),
    ]);
    const body = JSON.parse(req.postData());
    assert.deepEqual(Object.keys(body), ['name', 'description', 'category', 'datasource_id', 'query', 'parameters', 'cache_minutes', 'active', 'is_public']);
    assert.equal(body.datasource_id, 'erp');
    assert.equal(body.category, 'Zeta/Sub');
    assert.deepEqual(body.parameters, [{ name: 'p', type: 'number', required: false, minimum: 0 }]);
    assert.equal((await nextDialog(dialogs, 1)).message, pt['functions.saved_ok']);
    await card(page, 'editar_me').locator('.fn-descricao', { hasText: 'nova' }).waitFor();
    assert.equal(await page.locator('.fn-grupo[data-path="Aaa"] > .fn-grupo-corpo').isVisible(), false);
    assert.equal(await page.evaluate(() => window.scrollY), scroll);
    const stored = (await apiList('functions')).find((f) => f.id === fn.id);
    assert.equal(stored.description, `nova ${XSS}`);
    await page.close();
  });

  test('a refused save keeps the dialog open and says why', async () => {
    await apiCreate('datasources', dsRecord());
    await apiCreate('functions', fnRecord({ name: 'x' }));
    const { page, dialogs } = await openPage();
    await openEdit(page, 'x');
    await page.locator('#funcDatasource').selectOption('erp');
    await page.route('**/api/config/functions/*', (route) => (route.request().method() === 'PUT'
      ? route.fulfill({ status: 400, contentType: 'text/plain', body: 'json: <bad>' }) : route.continue()));
    await page.locator('#btnSalvar').click();
    assert.equal((await nextDialog(dialogs, 1)).message, `${pt['functions.save_err']} 400 - json: <bad>`);
    assert.equal(await page.locator('#functionModal').isVisible(), true);
    await page.close();
  });
});

// ---- card actions ------------------------------------------------------------------------------

describe('card actions', () => {
  test('delete asks first and removes the card on yes', async () => {
    await apiCreate('datasources', dsRecord());
    await apiCreate('functions', fnRecord({ name: 'apagar' }));
    for (const answer of [false, true]) {
      const { page, dialogs } = await openPage({ confirmAnswer: answer });
      let deletes = 0;
      page.on('request', (r) => { if (r.method() === 'DELETE') deletes++; });
      await card(page, 'apagar').locator('.btn-delete').click();
      assert.equal((await nextDialog(dialogs, 1)).message, pt['functions.delete_confirm']);
      if (answer) {
        assert.equal((await nextDialog(dialogs, 2)).message, pt['functions.deleted']);
        assert.equal(await card(page, 'apagar').count(), 0);
        assert.ok(!(await apiList('functions')).some((f) => f.name === 'apagar'));
      } else {
        assert.equal(deletes, 0);
        assert.equal(await card(page, 'apagar').count(), 1);
      }
      await page.close();
    }
  });

  test('test on a real PostgreSQL database shows the rows as text', async (t) => {
    const dsn = process.env.PG_TEST_DSN;
    if (!dsn) {
      if (process.env.CONNECTOR_REQUIRE_SERVICES === '1') assert.fail('PG_TEST_DSN is not set');
      t.skip('PG_TEST_DSN is not set (scripts/test-services.sh starts a server)');
      return;
    }
    const f = Object.fromEntries(dsn.trim().split(/\s+/).map((kv) => kv.split('=')));
    await apiCreate('datasources', dsRecord({ name: 'pg', type: 'postgres', host: f.host, port: Number(f.port),
      database: f.dbname, username: f.user, password: f.password }));
    await apiCreate('functions', fnRecord({ name: 'consulta_real', datasource_id: 'pg',
      query: `SELECT CAST(:nome AS text) AS nome, '<b>x</b>' AS marca`,
      parameters: [{ name: 'nome', type: 'string', required: false, default_value: XSS }] }));
    const { page } = await openPage();
    await card(page, 'consulta_real').locator('.btn-test').click();
    const box = page.locator('#testResult');
    await box.locator('h4').waitFor({ timeout: 15000 });
    assert.equal(await box.locator('h4').textContent(), pt['functions.exec_ok'], await box.textContent());
    const shown = await box.locator('pre').textContent();
    assert.ok(shown.includes(JSON.stringify(XSS)) && shown.includes('"<b>x</b>"'), shown);
    assert.equal(await box.locator('img, b').count(), 0);
    await page.close();
  });

  test('register sends the listed object back; a template function is refused with the status', async () => {
    await apiCreate('datasources', dsRecord());
    const plain = await apiCreate('functions', fnRecord({ name: 'registrar', category: 'C' }));
    // (template functions cannot be deleted, so each test names its own)
    await apiCreate('functions', fnRecord({ name: 'modelo_reg', is_from_template: true }));
    const { page, dialogs } = await openPage();
    const listed = (await apiList('functions')).find((f) => f.id === plain.id);
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'PUT'),
      card(page, 'registrar').locator('.btn-registrar').click(),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), listed);
    assert.equal((await nextDialog(dialogs, 1)).message, pt['functions.registered']);
    await card(page, 'modelo_reg').locator('.btn-registrar').click();
    assert.match((await nextDialog(dialogs, 2)).message, new RegExp(`^${pt['functions.register_err']} 403 - Template functions`));
    await page.close();
  });

  test('test shows the data, the query error or the failure, as text', async () => {
    await apiCreate('datasources', dsRecord({ name: 'erp', host: '127.0.0.1', port: 1 }));
    await apiCreate('functions', fnRecord({ name: 'testar' }));
    const { page } = await openPage();
    const box = page.locator('#testResult');

    // A data source that cannot be reached: the agent's own error.
    await card(page, 'testar').locator('.btn-test').click();
    await page.locator('#testModal.active').waitFor();
    await box.locator('.fn-teste-erro').waitFor({ timeout: 15000 });
    assert.equal(await box.locator('.fn-teste-erro').textContent(), pt['functions.exec_err']);
    assert.ok((await box.locator('pre.fn-erro').textContent()).length > 0);

    const cases = [
      { name: 'success', body: JSON.stringify({ success: true, data: [{ v: XSS }] }),
        heading: pt['functions.exec_ok'], text: JSON.stringify([{ v: XSS }], null, 2) },
      { name: 'query error', body: JSON.stringify({ success: false, error: `erro ${XSS}` }),
        heading: pt['functions.exec_err'], text: `erro ${XSS}` },
      { name: 'not JSON', body: 'Function não encontrada', status: 404, heading: null, text: pt['functions.err'] },
    ];
    for (const c of cases) {
      await page.unroute('**/test');
      await page.route('**/test', (route) => route.fulfill({ status: c.status || 200, contentType: 'application/json', body: c.body }));
      await page.locator('#btnFecharTeste').click();
      await card(page, 'testar').locator('.btn-test').click();
      await box.locator('h4, p.fn-erro').first().waitFor();
      if (c.heading) {
        assert.equal(await box.locator('h4').textContent(), c.heading, c.name);
        assert.equal(await box.locator('pre').textContent(), c.text, c.name);
      } else {
        assert.ok((await box.locator('p.fn-erro').textContent()).startsWith(c.text), c.name);
      }
      assert.equal(await box.locator('img').count(), 0, c.name);
    }
    await page.close();
  });

  test('reload reports the backend\'s refusal, a success and a network failure, and gives the button back', async () => {
    const { page, dialogs } = await openPage();
    const btn = page.locator('#btnReload');
    await btn.click();
    assert.match((await nextDialog(dialogs, 1)).message, new RegExp(`^${pt['functions.reload_err_prefix']} Erro ao recarregar`));
    await page.route('**/api/config/reload', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ success: true, message: 'ok' }) }));
    const lists = page.waitForRequest((r) => r.url().endsWith('/api/config/functions') && r.method() === 'GET');
    await btn.click();
    await lists;
    assert.equal((await nextDialog(dialogs, 2)).message, pt['functions.reload_ok']);
    await page.unroute('**/api/config/reload');
    await page.route('**/api/config/reload', (route) => route.abort());
    await btn.click();
    assert.equal((await nextDialog(dialogs, 3)).message, pt['functions.reload_err']);
    assert.equal(await btn.isEnabled(), true);
    assert.equal(await page.locator('#btnReloadTexto').textContent(), pt['functions.reload']);
    await page.close();
  });
});

// ---- AI helpers --------------------------------------------------------------------------------

describe('AI helpers', () => {
  test('improve description: suggestion box, accept and discard, and the backend\'s error', async () => {
    await apiCreate('datasources', dsRecord());
    const { page, dialogs } = await openPage();
    await page.locator('#btnNovaFuncao').click();
    await page.locator('#funcName').fill('vendas');
    await page.locator('#funcDescription').fill('velha');
    await page.locator('#funcQuery').fill('SELECT 1');
    h.backendRoutes['POST /api/connector/ai/improve-description'] = () => ({ body: { improved_description: `nova ${XSS}` } });
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/ai/improve-description')),
      page.locator('#btnImproveDesc').click(),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), { description: 'velha', code: 'SELECT 1', parameters: null, type: 'query_function', name: 'vendas' });
    await page.locator('#descSuggestion').waitFor();
    assert.equal(await page.locator('#descSuggestionText').inputValue(), `nova ${XSS}`);
    assert.equal(await page.locator('#btnImproveDesc').isEnabled(), true);
    await page.locator('#btnImproveDesc').click();   // a second suggestion replaces the first
    await page.waitForFunction(() => !document.querySelector('#btnImproveDesc').disabled);
    assert.equal(await page.locator('.fn-sugestao').count(), 1);
    await page.locator('#descSuggestionText').fill('editada');
    await page.locator('#btnSuggestionAccept').click();
    assert.equal(await page.locator('#funcDescription').inputValue(), 'editada');
    assert.equal(await page.locator('.fn-sugestao').count(), 0);

    h.backendRoutes['POST /api/connector/ai/improve-description'] = () => ({ status: 500, type: 'text/plain', body: 'IA fora' });
    await page.locator('#btnImproveDesc').click();
    assert.equal((await nextDialog(dialogs, 1)).message, `${pt['functions.improve_desc_err']} IA fora`);
    delete h.backendRoutes['POST /api/connector/ai/improve-description'];
    await page.close();
  });

  test('generate code: empty prompt, code and parameters replaced, explanation shown', async () => {
    await apiCreate('datasources', dsRecord());
    const { page, dialogs } = await openPage();
    await page.locator('#btnNovaFuncao').click();
    await page.locator('#funcName').fill('g');
    await page.locator('#btnAiCode').click();
    assert.equal(await page.locator('#aiCodePanel').isVisible(), true);
    await page.locator('#btnAiGenerate').click();
    assert.equal((await nextDialog(dialogs, 1)).message, pt['functions.ai_prompt_empty']);

    const params = [{ name: 'inicio', type: 'string', required: true }];
    h.backendRoutes['POST /api/connector/ai/generate-code'] = () => ({ body: { code: 'SELECT * FROM t WHERE d >= :inicio', parameters: params, explanation: 'filtra <b>datas</b>' } });
    await page.locator('#btnAddParam').click();
    await page.locator('#param-name-0').fill('velho');
    await page.locator('#aiPrompt').fill('vendas desde uma data');
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/ai/generate-code')),
      page.locator('#btnAiGenerate').click(),
    ]);
    const sent = JSON.parse(req.postData());
    assert.equal(sent.prompt, 'vendas desde uma data');
    assert.equal(sent.type, 'query_function');
    assert.deepEqual(sent.parameters, [{ name: 'velho', type: 'string', required: false }]);
    assert.equal((await nextDialog(dialogs, 2)).message, 'IA: filtra <b>datas</b>');
    assert.equal(await page.locator('#funcQuery').inputValue(), 'SELECT * FROM t WHERE d >= :inicio');
    assert.equal(await page.locator('#param-name-0').inputValue(), 'inicio');
    assert.equal(await page.locator('#aiCodePanel').isVisible(), false);
    assert.equal(await page.locator('#btnAiGenerate').textContent(), pt['functions.ai_generate']);

    h.backendRoutes['POST /api/connector/ai/generate-code'] = () => ({ status: 502, type: 'text/plain', body: 'sem IA' });
    await page.locator('#btnAiCode').click();
    await page.locator('#aiPrompt').fill('outra');
    await page.locator('#btnAiGenerate').click();
    assert.equal((await nextDialog(dialogs, 3)).message, `${pt['functions.reload_err_prefix']} sem IA`);
    assert.equal(await page.locator('#btnAiGenerate').isEnabled(), true);
    delete h.backendRoutes['POST /api/connector/ai/generate-code'];
    await page.close();
  });
});
