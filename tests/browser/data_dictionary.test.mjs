// The data dictionary page in a real browser. Most cases stand the page on a scripted copy of the
// agent's dictionary routes (so that answers, failures and the progress stream can be chosen case by
// case); the last group runs it against the agent's own routes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { localeTexts, startHarness, until, watchPage } from './harness.mjs';

const T = localeTexts('pt-BR');
const EVIL = '<img src=x onerror=alert(1)>';

let h;
before(async () => { h = await startHarness(); });
after(async () => { if (h) await h.stop(); });

function sampleDictionary() {
  return {
    id: 'dict-1', datasource_id: 'ds-1', datasource_name: 'erp vendas', status: 'completed', user_modified: false,
    last_updated: '2026-11-30T10:00:00Z',
    soft_delete: { enabled: true, column_name: 'removido_em', column_type: 'datetime', deleted_value: 'NOT NULL' },
    tables: [
      { table_name: 'clientes', row_count: 1200, description: 'Cadastro de clientes', ai_generated: true, user_modified: false,
        columns: [
          { name: 'id', type: 'integer', nullable: false, description: 'Chave', sample_values: ['1', '2', '3', '4'] },
          { name: 'nome', type: 'varchar', size: 120, nullable: true, description: '', sample_values: ['<b>Ana</b>'] },
          { name: 'email', type: 'varchar', size: 200, nullable: true, description: 'Contato', sample_values: [] },
        ] },
      { table_name: EVIL, row_count: 5, description: '"aspas" & <script>alert(3)</script>', ai_generated: false, user_modified: true,
        columns: [{ name: '<i>col</i>', type: 'text', nullable: true, description: '', sample_values: ['<svg onload=alert(2)>'] }] },
      { table_name: 'pedidos', row_count: 40, description: '', ai_generated: true, user_modified: false,
        columns: [{ name: 'total', type: 'numeric', nullable: false, description: 'Valor do pedido', sample_values: ['10.5'] }] },
    ],
  };
}

const TABLES = [
  { name: 'clientes', row_count: 1200, ai_analyzed: true, last_analyzed: '30/11/2026 10:00' },
  { name: 'pedidos', row_count: 40, ai_analyzed: false, last_analyzed: '' },
  { name: EVIL, row_count: 5, ai_analyzed: false, last_analyzed: '' },
  { name: 'it\'s "quoted"', row_count: 0, ai_analyzed: false, last_analyzed: '' },
];

// A scripted stand-in for the agent's dictionary routes. `s` holds the answers; every call is
// recorded in s.calls as { method, path (decoded), body }. Other requests reach the agent.
async function scripted(page, s) {
  s.calls = [];
  s.datasources ??= [{ id: 'ds-1', name: 'erp vendas', type: 'postgres' }, { id: 'ds-2', name: EVIL, type: 'mysql' }];
  s.dictionaries ??= { 'ds-1': sampleDictionary() };
  const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const text = (route, status, body) => route.fulfill({ status, contentType: 'text/plain; charset=utf-8', body: body + '\n' });
  await page.route((url) => url.pathname === '/api/config/datasources' || url.pathname.startsWith('/api/data-dictionary'), async (route) => {
    const req = route.request();
    const rawPath = new URL(req.url()).pathname;
    const segs = rawPath.split('/').slice(1).map(decodeURIComponent);  // api, data-dictionary, ...
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch { body = req.postData(); }
    const call = { method: req.method(), path: '/' + segs.join('/'), rawPath, body, at: Date.now() };
    s.calls.push(call);
    if (s.hold) await s.hold(call);  // a test may hold an answer back (a promise it resolves later)
    const m = req.method();
    const custom = s.answer && s.answer(call);
    if (custom) return custom.json !== undefined ? json(route, custom.status || 200, custom.json) : text(route, custom.status, custom.text);
    if (rawPath === '/api/config/datasources') return json(route, 200, s.datasources);
    const [, , a, b, c, d, e] = segs;
    if (m === 'GET' && a === 'datasource') {
      return s.dictionaries[b] ? json(route, 200, s.dictionaries[b]) : text(route, 404, 'Dicionário não encontrado para este datasource');
    }
    if (m === 'GET' && a === 'tables') return json(route, 200, s.tables || TABLES);
    if (m === 'POST' && a === 'analyze') return json(route, 200, { id: 'dict-9', datasource_id: b, status: 'analyzing', tables: [] });
    if (m === 'GET' && b === 'progress') {
      if (!s.events) return route.abort('failed');
      return route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: s.events.map((ev) => 'data: ' + (typeof ev === 'string' ? ev : JSON.stringify(ev)) + '\n\n').join('') });
    }
    if (m === 'GET' && b === 'functions-status') return s.status ? json(route, 200, s.status) : text(route, 500, 'Erro ao buscar funções');
    if (m === 'POST' && b === 'register-function') return json(route, 200, { success: true });
    if (m === 'DELETE' && b === 'unregister-function') return json(route, 200, { success: true });
    if (m === 'POST' && b === 'publish') return json(route, 200, { success: true, message: 'Dicionário publicado com sucesso' });
    if (m === 'POST' && a === 'sync') return json(route, 200, { success: true, message: 'Sincronização iniciada.' });
    if (m === 'PUT') return json(route, 200, body);
    if (m === 'DELETE' && b === 'table' && d === 'column') {
      const failure = s.columnFailures && s.columnFailures[e];
      return failure ? text(route, 404, failure) : json(route, 200, { message: 'Coluna removida com sucesso' });
    }
    if (m === 'DELETE' && b === 'table') return json(route, 200, { message: 'Tabela removida com sucesso' });
    if (m === 'DELETE' && a && !b) return route.fulfill({ status: 204, body: '' });
    if (m === 'GET' && a && !b) {
      const next = s.polls && s.polls.length ? s.polls.shift() : null;
      return next ? json(route, 200, next) : text(route, 404, 'Dicionário não encontrado');
    }
    return text(route, 500, 'unexpected call in the test: ' + m + ' ' + rawPath);
  });
}

// A page on the scripted routes. Dialogs are recorded in `dialogs` and answered by `s.confirm`
// (true unless set to false).
async function openPage(s = {}, locale) {
  const ctx = await h.signedInContext();
  if (locale) await ctx.addCookies([{ name: 'locale', value: locale, url: h.origin }]);
  const page = await ctx.newPage();
  const seen = watchPage(page);
  const dialogs = [];
  page.on('dialog', async (dlg) => {
    dialogs.push({ type: dlg.type(), message: dlg.message() });
    if (dlg.type() === 'confirm' && s.confirm === false) await dlg.dismiss(); else await dlg.accept();
  });
  await scripted(page, s);
  await page.goto('/config/data-dictionary');
  await page.locator('#datasourceSelect option').nth(1).waitFor({ state: 'attached' });
  return { ctx, page, seen, dialogs, s };
}

async function choose(page, id) {
  await page.selectOption('#datasourceSelect', id);
}
async function waitDialog(dialogs, n = 1) {
  await until(() => dialogs.length >= n);
  assert.ok(dialogs.length >= n, `expected ${n} dialog(s), saw ${JSON.stringify(dialogs)}`);
  return dialogs[n - 1];
}
const visibleStates = (page) => page.evaluate(() =>
  ['emptyState', 'progressState', 'dictionaryView'].filter((id) => !document.getElementById(id).hidden));
const cardNames = (page) => page.locator('.dd-tabela:not([hidden]) .dd-tabela-nome').allTextContents();
const card = (page, name) => page.locator('.dd-tabela').filter({ has: page.locator('.dd-tabela-nome', { hasText: name }) }).first();

describe('choosing a data source', () => {
  test('the picker lists every data source as text; a dictionary is shown with its facts and cards', async () => {
    const { ctx, page, dialogs, seen } = await openPage();
    try {
      const options = await page.locator('#datasourceSelect option').allTextContents();
      assert.deepEqual(options, [T['dictionary.select_datasource'], 'erp vendas (postgres)', EVIL + ' (mysql)']);
      assert.deepEqual(await visibleStates(page), ['emptyState']);
      for (const id of ['btnTools', 'btnPublish', 'btnDelete', 'softDeleteBox']) assert.equal(await page.locator('#' + id).isHidden(), true, id);

      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      assert.deepEqual(await visibleStates(page), ['dictionaryView']);
      for (const id of ['btnAnalyze', 'btnTools', 'btnPublish', 'btnSync', 'btnDelete']) assert.equal(await page.locator('#' + id).isVisible(), true, id);
      assert.equal(await page.locator('#factStatus').textContent(), T['dictionary.status_done']);
      assert.equal(await page.locator('#factTables').textContent(), '3');
      assert.equal(await page.locator('#factModified').textContent(), T['dictionary.no']);
      assert.deepEqual(await cardNames(page), ['clientes', EVIL, 'pedidos']);

      // Outside text stays text: no element came out of names, descriptions or samples.
      const evil = card(page, EVIL);
      await evil.locator('.dd-tabela-cab').click();
      assert.equal(await evil.locator('.dd-tabela-desc').textContent(), '"aspas" & <script>alert(3)</script>');
      assert.equal(await evil.locator('.dd-coluna-nome').textContent(), '<i>col</i>');
      assert.equal(await evil.locator('.dd-amostra').textContent(), '<svg onload=alert(2)>');
      assert.equal(await page.locator('#conteudoPagina img, #conteudoPagina script, #conteudoPagina i, #conteudoPagina b').count(), 0);

      // A card: row count, badges, a column with its size and at most three samples.
      const c = card(page, 'clientes');
      // Row counts in the browser's own number format.
      const n1200 = await page.evaluate(() => (1200).toLocaleString());
      assert.equal(await c.locator('.dd-tabela-linhas').textContent(), '~' + n1200 + ' ' + T['dictionary.records']);
      assert.deepEqual(await c.locator('.dd-tabela-selos .selo').allTextContents(), [T['dictionary.ai_generated']]);
      await c.locator('.dd-tabela-cab').click();
      assert.equal(await c.locator('tbody tr').count(), 3);
      assert.deepEqual(await c.locator('tbody tr').nth(0).locator('.dd-amostra').allTextContents(), ['1', '2', '3']);
      assert.equal(await c.locator('tbody tr').nth(1).locator('td').nth(2).textContent(), 'varchar (120)');
      assert.equal(await c.locator('tbody tr').nth(1).locator('td').nth(3).textContent(), '-');
      assert.equal(await c.locator('tbody tr').nth(0).locator('td').nth(4).textContent(), T['dictionary.required']);

      // The selection counter and the select-all box.
      await c.locator('tbody input[type=checkbox]').nth(0).check();
      assert.equal(await c.locator('.dd-contagem-sel').textContent(), '1 ' + T['dictionary.selected_one']);
      assert.equal(await c.locator('thead input[type=checkbox]').isChecked(), false);
      await c.locator('thead input[type=checkbox]').check();
      assert.equal(await c.locator('.dd-contagem-sel').textContent(), '3 ' + T['dictionary.selected_many']);
      await c.locator('tbody input[type=checkbox]').nth(2).uncheck();
      assert.equal(await c.locator('thead input[type=checkbox]').isChecked(), false);

      // Search by table name, column name or column description.
      for (const [q, want] of [['PEDI', ['pedidos']], ['contato', ['clientes']], ['<i>', [EVIL]], ['nada disso', []], ['', ['clientes', EVIL, 'pedidos']]]) {
        await page.fill('#tableSearch', q);
        assert.deepEqual(await cardNames(page), want, `search ${q}`);
      }
      assert.deepEqual(dialogs, []);
      assert.deepEqual(seen.problems.filter((p) => !p.includes('404')), []);
    } finally { await ctx.close(); }
  });

  test('a data source without a dictionary (404) shows the empty state with the analyse button', async () => {
    const { ctx, page, s } = await openPage();
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await choose(page, 'ds-2');
      await page.locator('#emptyState').waitFor();
      assert.deepEqual(await visibleStates(page), ['emptyState']);
      assert.equal(await page.locator('#btnAnalyze').isVisible(), true);
      for (const id of ['btnTools', 'btnPublish', 'btnDelete', 'softDeleteBox']) assert.equal(await page.locator('#' + id).isHidden(), true, id);
      assert.ok(s.calls.some((c) => c.rawPath === '/api/data-dictionary/datasource/ds-2'));
    } finally { await ctx.close(); }
  });

  test('an unknown status is shown with a capital; an empty table list says so', async () => {
    const d = { ...sampleDictionary(), status: 'queued', tables: [], user_modified: true };
    const { ctx, page } = await openPage({ dictionaries: { 'ds-1': d } });
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      assert.equal(await page.locator('#factStatus').textContent(), 'Queued');
      assert.equal(await page.locator('#factModified').textContent(), T['dictionary.yes']);
      assert.equal(await page.locator('#tableCards').textContent(), T['dictionary.no_tables']);
    } finally { await ctx.close(); }
  });
});

describe('analysis', () => {
  test('without a data source the page asks for one first', async () => {
    const { ctx, page, dialogs, s } = await openPage();
    try {
      await page.click('#btnAnalyze');
      assert.equal((await waitDialog(dialogs)).message, T['dictionary.select_datasource_first']);
      assert.equal(s.calls.filter((c) => c.path.includes('/tables/')).length, 0);
    } finally { await ctx.close(); }
  });

  test('the selection dialog: unanalysed tables chosen, the buttons, the search, and an analysis followed to its end', async () => {
    const events = [
      { progress_percent: 0, processed_tables: 0, total_tables: 3, current_table: '', status: 'analyzing' },
      { progress_percent: 66, processed_tables: 2, total_tables: 3, current_table: 'Analisando: ' + EVIL, status: 'analyzing' },
      'not json',
      { progress_percent: 100, processed_tables: 3, total_tables: 3, current_table: '', status: 'completed' },
    ];
    const { ctx, page, dialogs, s } = await openPage({ dictionaries: {}, events });
    try {
      await choose(page, 'ds-1');
      await page.locator('#emptyState').waitFor();
      await page.click('#btnAnalyze');
      await page.locator('#selectModal.active').waitFor();
      const chosen = () => page.locator('.dd-sel-item.escolhida .dd-sel-nome').allTextContents();
      const count = () => page.locator('#selectedCount').textContent();
      assert.deepEqual(await chosen(), ['pedidos', EVIL, 'it\'s "quoted"']);
      assert.equal(await count(), '3');
      const first = page.locator('.dd-sel-item').first();
      assert.equal(await first.locator('.dd-sel-sub').textContent(),
        '~' + (await page.evaluate(() => (1200).toLocaleString())) + ' ' + T['dictionary.records'] + ' \u2022 ' + T['dictionary.last_analysis'] + ': 30/11/2026 10:00');
      assert.equal(await first.locator('.selo').textContent(), T['dictionary.already_analyzed']);

      await page.click('#selectAll');
      assert.equal(await count(), '4');
      await page.click('#deselectAll');
      assert.equal(await count(), '0');
      await page.click('#selectConfirm');
      assert.equal((await waitDialog(dialogs)).message, T['dictionary.select_tables_min']);
      await page.click('#selectUnanalyzed');
      assert.deepEqual(await chosen(), ['pedidos', EVIL, 'it\'s "quoted"']);

      await page.fill('#selectSearch', 'PED');
      assert.deepEqual(await page.locator('.dd-sel-item .dd-sel-nome').allTextContents(), ['pedidos']);
      await page.locator('.dd-sel-item').first().click();  // a click on the row drops it
      assert.equal(await count(), '2');
      await page.fill('#selectSearch', '');
      await page.locator('.dd-sel-item').filter({ hasText: 'quoted' }).locator('input').click();  // and on its box
      assert.deepEqual(await chosen(), [EVIL]);
      await page.locator('.dd-sel-item').filter({ hasText: 'quoted' }).click();
      assert.deepEqual(await chosen(), [EVIL, 'it\'s "quoted"']);

      s.dictionaries['ds-1'] = sampleDictionary();  // what the reload after completion finds
      await page.click('#selectConfirm');
      await page.locator('#dictionaryView').waitFor();
      const start = s.calls.find((c) => c.method === 'POST' && c.path === '/api/data-dictionary/analyze/ds-1');
      assert.ok(start);
      assert.deepEqual(start.body, { selected_tables: [EVIL, 'it\'s "quoted"'], sample_rows: 5 });
      const after = s.calls.map((c) => c.method + ' ' + c.path);
      const iStart = after.indexOf('POST /api/data-dictionary/analyze/ds-1');
      assert.ok(iStart >= 0, after.join('\n'));
      assert.deepEqual(after.slice(iStart + 1), ['GET /api/data-dictionary/dict-9/progress', 'GET /api/data-dictionary/datasource/ds-1']);
      assert.deepEqual(await cardNames(page), ['clientes', EVIL, 'pedidos']);
      assert.equal(dialogs.length, 1);
    } finally { await ctx.close(); }
  });

  test('progress events are shown: bar, counters and the current table as text', async () => {
    const { ctx, page, s } = await openPage({ dictionaries: {} });
    try {
      // The stream stays silent after its events, so what they showed stays on the page.
      await page.route('**/api/data-dictionary/dict-9/progress', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: ' + JSON.stringify({ progress_percent: 66, processed_tables: 2, total_tables: 3, current_table: EVIL, status: 'analyzing' }) + '\n\nretry: 600000\n\n' }));
      s.polls = [];
      await choose(page, 'ds-1');
      await page.locator('#emptyState').waitFor();
      await page.click('#btnAnalyze');
      await page.click('#selectConfirm');
      await page.locator('#progressLabel', { hasText: '66%' }).waitFor();
      assert.deepEqual(await visibleStates(page), ['progressState']);
      assert.equal(await page.locator('#progressBar').evaluate((e) => e.style.width), '66%');
      assert.deepEqual(await page.locator('.dd-contador strong').allTextContents(), ['2', '3', '1']);
      assert.equal(await page.locator('#progressCurrent').textContent(), EVIL);
      assert.equal(await page.locator('#progressState img').count(), 0);
    } finally { await ctx.close(); }
  });

  test('a stream that cannot be opened falls back to polling every 2 s; an analysis ending in error shows the server\'s message', async () => {
    const analyzing = { id: 'dict-9', status: 'analyzing', progress_percent: 40, processed_tables: 2, total_tables: 5, current_table: '' };
    const failed = { id: 'dict-9', status: 'error', error_message: 'falha no backend <b>x</b>' };
    const { ctx, page, dialogs, s } = await openPage({ dictionaries: {}, polls: [analyzing, failed] });
    try {
      await choose(page, 'ds-1');
      await page.locator('#emptyState').waitFor();
      await page.click('#btnAnalyze');
      await page.click('#selectConfirm');
      await page.locator('#progressLabel', { hasText: '40%' }).waitFor();
      assert.equal(await page.locator('#progressCurrent').textContent(), T['dictionary.processing'] + '...');
      assert.deepEqual(await page.locator('.dd-contador strong').allTextContents(), ['2', '5', '3']);
      const d = await waitDialog(dialogs);
      assert.equal(d.message, T['dictionary.analysis_error'] + ': falha no backend <b>x</b>');
      assert.deepEqual(await visibleStates(page), ['emptyState']);
      const polls = s.calls.filter((c) => c.method === 'GET' && c.path === '/api/data-dictionary/dict-9');
      assert.equal(polls.length, 2);
      const gap = polls[1].at - polls[0].at;
      // A loaded machine may delay the second poll, never bring it forward.
      assert.ok(gap > 1700 && gap < 6000, `polls ${gap} ms apart`);
      // Polling ended with the final status.
      await page.waitForTimeout(2300);
      assert.equal(s.calls.filter((c) => c.method === 'GET' && c.path === '/api/data-dictionary/dict-9').length, 2);
    } finally { await ctx.close(); }
  });

  test('an "error" event ends the stream with the empty state and an alert', async () => {
    const { ctx, page, dialogs } = await openPage({ dictionaries: {}, events: [{ progress_percent: 10, status: 'error' }] });
    try {
      await choose(page, 'ds-1');
      await page.locator('#emptyState').waitFor();
      await page.click('#btnAnalyze');
      await page.click('#selectConfirm');
      assert.equal((await waitDialog(dialogs)).message, T['dictionary.analysis_error']);
      assert.deepEqual(await visibleStates(page), ['emptyState']);
    } finally { await ctx.close(); }
  });

  test('a dictionary loaded while "analyzing" shows the progress at once and follows the stream', async () => {
    const d = { ...sampleDictionary(), status: 'analyzing', progress_percent: 20, processed_tables: 1, total_tables: 5, current_table: 'clientes' };
    const { ctx, page } = await openPage({ dictionaries: { 'ds-1': d } });
    try {
      await page.route('**/api/data-dictionary/dict-1/progress', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: ' + JSON.stringify({ progress_percent: 60, processed_tables: 3, total_tables: 5, current_table: 'pedidos', status: 'analyzing' }) + '\n\nretry: 600000\n\n' }));
      await choose(page, 'ds-1');
      await page.locator('#progressLabel', { hasText: '60%' }).waitFor();
      assert.deepEqual(await visibleStates(page), ['progressState']);
      assert.equal(await page.locator('#progressCurrent').textContent(), 'pedidos');
    } finally { await ctx.close(); }
  });

  test('failures: the table list, and a refused start', async () => {
    const { ctx, page, dialogs, s } = await openPage({ dictionaries: {} });
    try {
      await choose(page, 'ds-1');
      await page.locator('#emptyState').waitFor();
      s.answer = (c) => (c.path.startsWith('/api/data-dictionary/tables/') ? { status: 500, text: 'dial tcp: connection refused' } : undefined);
      await page.click('#btnAnalyze');
      assert.equal((await waitDialog(dialogs, 1)).message, T['dictionary.load_tables_err'] + ': dial tcp: connection refused');
      assert.equal(await page.locator('#selectModal.active').count(), 0);

      s.answer = (c) => (c.path.startsWith('/api/data-dictionary/analyze/') ? { status: 400, text: 'datasource inativo' } : undefined);
      await page.click('#btnAnalyze');
      await page.click('#selectConfirm');
      assert.equal((await waitDialog(dialogs, 2)).message, T['dictionary.analysis_err'] + ': datasource inativo');
      assert.deepEqual(await visibleStates(page), ['emptyState']);
    } finally { await ctx.close(); }
  });
});

describe('editing and removing', () => {
  test('editing a table of a filtered list changes that table; the open cards stay open and a notice confirms', async () => {
    const { ctx, page, dialogs, s } = await openPage();
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await card(page, 'clientes').locator('.dd-tabela-cab').click();
      await page.fill('#tableSearch', 'pedidos');
      await card(page, 'pedidos').locator('.dd-editar-tabela').click();
      await page.locator('#editModal.active').waitFor();
      assert.equal(await page.locator('#editTitle').textContent(), T['dictionary.edit_table']);
      assert.equal(await page.locator('#editBody .dd-campo-fixo').textContent(), 'pedidos');
      await page.fill('#editDescription', 'Pedidos de venda');
      await page.click('#editSave');
      await page.locator('#notice', { hasText: T['dictionary.saved_ok'] }).waitFor();
      assert.equal(await page.locator('#editModal.active').count(), 0);
      const put = s.calls.find((c) => c.method === 'PUT');
      assert.equal(put.path, '/api/data-dictionary/dict-1');
      const byName = Object.fromEntries(put.body.tables.map((tb) => [tb.table_name, tb]));
      assert.equal(byName.pedidos.description, 'Pedidos de venda');
      assert.equal(byName.pedidos.user_modified, true);
      assert.equal(byName.clientes.description, 'Cadastro de clientes');
      assert.equal(put.body.tables.length, 3);
      assert.equal(await card(page, 'clientes').evaluate((e) => e.classList.contains('aberta')), true);
      assert.deepEqual(dialogs, []);
    } finally { await ctx.close(); }
  });

  test('editing a column; a failed save keeps the dialog open', async () => {
    const { ctx, page, dialogs, s } = await openPage();
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      const c = card(page, EVIL);
      await c.locator('.dd-tabela-cab').click();
      await c.locator('.dd-editar-coluna').click();
      assert.equal(await page.locator('#editTitle').textContent(), T['dictionary.edit_column']);
      assert.deepEqual(await page.locator('#editBody .dd-campo-fixo').allTextContents(), ['<i>col</i>', 'text']);
      await page.fill('#editDescription', 'Coluna estranha');
      s.answer = (call) => (call.method === 'PUT' ? { status: 400, text: 'Dados inválidos: x' } : undefined);
      await page.click('#editSave');
      assert.equal((await waitDialog(dialogs)).message, T['dictionary.save_err'] + ': Dados inválidos: x');
      assert.equal(await page.locator('#editModal.active').count(), 1);
      s.answer = undefined;
      await page.click('#editSave');
      await page.locator('#notice', { hasText: T['dictionary.saved_ok'] }).waitFor();
      const put = s.calls.filter((c2) => c2.method === 'PUT').pop();
      const tb = put.body.tables.find((x) => x.table_name === EVIL);
      assert.equal(tb.columns[0].description, 'Coluna estranha');
      assert.equal(tb.user_modified, true);
      await c.locator('.dd-tabela-cab').waitFor();
      assert.equal(await card(page, EVIL).locator('tbody td').nth(3).textContent(), 'Coluna estranha');
    } finally { await ctx.close(); }
  });

  test('removing a table asks first, sends its name encoded, and a "no" sends nothing', async () => {
    const s = { confirm: false };
    const { ctx, page, dialogs } = await openPage(s);
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await card(page, EVIL).locator('.dd-remover-tabela').click();
      const ask = await waitDialog(dialogs);
      assert.equal(ask.message, T['dictionary.confirm_remove_table_pre'] + ' "' + EVIL + '" ' + T['dictionary.confirm_remove_table_suf']);
      assert.equal(s.calls.filter((c) => c.method === 'DELETE').length, 0);

      s.confirm = true;
      await page.fill('#tableSearch', 'onerror');
      await card(page, EVIL).locator('.dd-remover-tabela').click();
      assert.equal((await waitDialog(dialogs, 3)).message, T['dictionary.table_removed_ok']);
      const del = s.calls.find((c) => c.method === 'DELETE');
      assert.equal(del.rawPath, '/api/data-dictionary/dict-1/table/' + encodeURIComponent(EVIL));
      await page.fill('#tableSearch', '');
      assert.deepEqual(await cardNames(page), ['clientes', 'pedidos']);

      s.answer = (c) => (c.method === 'DELETE' ? { status: 404, text: 'Tabela não encontrada no dicionário' } : undefined);
      await card(page, 'pedidos').locator('.dd-remover-tabela').click();
      assert.equal((await waitDialog(dialogs, 5)).message, T['dictionary.table_remove_err'] + ': Tabela não encontrada no dicionário');
      assert.deepEqual(await cardNames(page), ['clientes', 'pedidos']);
    } finally { await ctx.close(); }
  });

  test('removing three columns of which the second fails removes the other two, last first, and reports the failure', async () => {
    const { ctx, page, dialogs, s } = await openPage({ columnFailures: { nome: 'Coluna não encontrada' } });
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      const c = card(page, 'clientes');
      await c.locator('.dd-tabela-cab').click();
      await c.locator('.dd-remover-colunas').click();
      assert.equal((await waitDialog(dialogs, 1)).message, T['dictionary.select_columns_min']);
      await c.locator('thead input[type=checkbox]').check();
      await c.locator('.dd-remover-colunas').click();
      const ask = await waitDialog(dialogs, 2);
      assert.equal(ask.message, T['dictionary.confirm_remove_cols_1'] + ' 3 ' + T['dictionary.confirm_remove_cols_2'] + ' "clientes" ' +
        T['dictionary.confirm_remove_cols_3'] + ' id, nome, email' + T['dictionary.confirm_remove_cols_4']);
      const report = await waitDialog(dialogs, 3);
      assert.equal(report.message, T['dictionary.bulk_result_pre'] + ' 2 ' + T['dictionary.bulk_result_mid'] + ' 1 ' +
        T['dictionary.bulk_result_suf'] + '\n\nnome: Coluna não encontrada');
      assert.deepEqual(s.calls.filter((x) => x.method === 'DELETE').map((x) => x.path), [
        '/api/data-dictionary/dict-1/table/clientes/column/email',
        '/api/data-dictionary/dict-1/table/clientes/column/nome',
        '/api/data-dictionary/dict-1/table/clientes/column/id',
      ]);
      assert.deepEqual(await card(page, 'clientes').locator('tbody .dd-coluna-nome').allTextContents(), ['nome']);
      assert.equal(await card(page, 'clientes').evaluate((e) => e.classList.contains('aberta')), true);

      // All succeed: one short report.
      await card(page, 'pedidos').locator('.dd-tabela-cab').click();
      await card(page, 'pedidos').locator('thead input[type=checkbox]').check();
      await card(page, 'pedidos').locator('.dd-remover-colunas').click();
      assert.equal((await waitDialog(dialogs, 5)).message, '1 ' + T['dictionary.columns_removed_ok']);
    } finally { await ctx.close(); }
  });
});

describe('soft delete, tools, publish, delete and sync', () => {
  test('the soft-delete rule: filled from the dictionary, fields follow the box, an incomplete rule is refused on the page', async () => {
    const { ctx, page, dialogs, s } = await openPage();
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await page.click('#softDeleteBox summary');
      assert.equal(await page.inputValue('#softDeleteColumn'), 'removido_em');
      assert.equal(await page.inputValue('#softDeleteType'), 'datetime');
      assert.equal(await page.inputValue('#softDeleteValue'), 'NOT NULL');
      assert.equal(await page.isEnabled('#softDeleteColumn'), true);

      await page.fill('#softDeleteColumn', '   ');
      await page.click('#btnSaveSoftDelete');
      assert.equal((await waitDialog(dialogs)).message, T['dictionary.soft_delete_fill']);
      assert.equal(s.calls.filter((c) => c.method === 'PUT').length, 0);

      await page.fill('#softDeleteColumn', '  deleted_at ');
      await page.selectOption('#softDeleteType', 'boolean');
      await page.fill('#softDeleteValue', ' true ');
      await page.click('#btnSaveSoftDelete');
      await page.locator('#notice', { hasText: T['dictionary.soft_delete_saved'] }).waitFor();
      const put = s.calls.find((c) => c.method === 'PUT');
      assert.deepEqual(put.body.soft_delete, { enabled: true, column_name: 'deleted_at', column_type: 'boolean', deleted_value: 'true' });
      assert.equal(put.body.tables.length, 3);

      await page.uncheck('#softDeleteEnabled');
      assert.equal(await page.isDisabled('#softDeleteColumn'), true);
      assert.equal(await page.isDisabled('#softDeleteType'), true);
      assert.equal(await page.isDisabled('#softDeleteValue'), true);
      s.answer = (c) => (c.method === 'PUT' ? { status: 500, text: 'disco cheio' } : undefined);
      await page.click('#btnSaveSoftDelete');
      await page.locator('#notice.alert-error', { hasText: T['dictionary.config_save_err'] + ': disco cheio' }).waitFor();
    } finally { await ctx.close(); }
  });

  test('a rule left unset shows its defaults', async () => {
    const d = { ...sampleDictionary(), soft_delete: { enabled: false, column_name: '', column_type: '', deleted_value: '' } };
    const { ctx, page } = await openPage({ dictionaries: { 'ds-1': d } });
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      assert.equal(await page.inputValue('#softDeleteType'), 'timestamp');
      assert.equal(await page.inputValue('#softDeleteValue'), 'NOT NULL');
      assert.equal(await page.isDisabled('#softDeleteColumn'), true);
    } finally { await ctx.close(); }
  });

  test('the tools dialog: names with blanks, register and unregister, edited descriptions, failures', async () => {
    const status = {
      schema_discovery: { registered: true, is_public: false, description: 'Descobre o esquema de <erp>' },
      query: { registered: false, is_public: true, description: 'Consulta genérica' },
      execute_sql: { registered: false, is_public: true, description: '' },
    };
    const { ctx, page, dialogs, s } = await openPage({ status });
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await page.click('#btnTools');
      await page.locator('#toolsModal.active').waitFor();
      const cards = page.locator('.dd-ferramenta');
      assert.deepEqual(await cards.locator('h4').allTextContents(), ['Schema Discovery', 'Query Function', 'Execute SQL']);
      assert.deepEqual(await cards.locator('.dd-ferramenta-nome').allTextContents(),
        ['get_database_schema_erp vendas', 'query_erp vendas', 'execute_sql_erp vendas']);
      assert.deepEqual(await cards.locator('.selo').allTextContents(),
        [T['dictionary.tool_registered'], T['dictionary.tool_not_registered'], T['dictionary.tool_not_registered']]);
      assert.equal(await cards.nth(0).locator('textarea').inputValue(), 'Descobre o esquema de <erp>');
      assert.equal(await cards.nth(0).locator('input[type=checkbox]').isChecked(), false);
      assert.equal(await cards.nth(0).locator('.dd-ferramenta-acao').textContent(), T['dictionary.unregister']);

      // Register as it stands: no custom description, so the server writes its own.
      await cards.nth(2).locator('.dd-ferramenta-acao').click();
      await page.locator('#notice', { hasText: T['dictionary.function_label'] + ' execute_sql ' + T['dictionary.registered_ok_suffix'] }).waitFor();
      // The dialog opens again with the status fetched anew.
      await until(() => s.calls.filter((c) => c.path.endsWith('/functions-status')).length === 2);
      await page.waitForTimeout(150);
      let reg = s.calls.filter((c) => c.method === 'POST' && c.path.includes('/register-function/')).pop();
      assert.equal(reg.path, '/api/data-dictionary/ds-1/register-function/execute_sql');
      assert.deepEqual(reg.body, { is_public: true, custom_description: '' });

      // Edited: the text and the box go with it.
      await cards.nth(1).locator('textarea').fill('Use com filtros');
      await cards.nth(1).locator('input[type=checkbox]').uncheck();
      s.answer = (c) => (c.path.includes('/register-function/') ? { status: 500, text: 'backend fora do ar' } : undefined);
      await cards.nth(1).locator('.dd-ferramenta-acao').click();
      await page.locator('#notice.alert-error', { hasText: T['dictionary.register_func_err'] + ': backend fora do ar' }).waitFor();
      reg = s.calls.filter((c) => c.method === 'POST' && c.path.includes('/register-function/')).pop();
      assert.deepEqual(reg.body, { is_public: false, custom_description: 'Use com filtros' });
      s.answer = undefined;

      // Unregister asks first; "no" sends nothing.
      s.confirm = false;
      await cards.nth(0).locator('.dd-ferramenta-acao').click();
      assert.equal((await waitDialog(dialogs)).message,
        T['dictionary.unregister_confirm_prefix'] + ' schema_discovery' + T['dictionary.unregister_confirm_suffix']);
      assert.equal(s.calls.filter((c) => c.method === 'DELETE').length, 0);
      s.confirm = true;
      // The dialog's refresh after the unregister is held back until the dialog has been closed.
      let release;
      const held = new Promise((r) => { release = r; });
      const statusCalls = () => s.calls.filter((c) => c.path.endsWith('/functions-status')).length;
      s.hold = (c) => (c.path.endsWith('/functions-status') ? held : undefined);
      await cards.nth(0).locator('.dd-ferramenta-acao').click();
      await page.locator('#notice', { hasText: T['dictionary.unregistered_ok_suffix'] }).waitFor();
      assert.ok(s.calls.some((c) => c.method === 'DELETE' && c.path === '/api/data-dictionary/ds-1/unregister-function/schema_discovery'));
      assert.ok(await until(() => statusCalls() === 3));

      // Apply closes and sends nothing.
      const before = s.calls.length;
      await page.click('#toolsApply');
      await page.locator('#notice', { hasText: T['dictionary.config_applied'] }).waitFor();
      assert.equal(await page.locator('#toolsModal.active').count(), 0);
      assert.equal(s.calls.length, before);
      // The refresh that arrives after the dialog was closed leaves it closed.
      const answered = page.waitForResponse((r) => r.url().endsWith('/functions-status'));
      s.hold = undefined;
      release();
      await answered;
      await page.waitForTimeout(500);
      assert.equal(await page.locator('#toolsModal.active').count(), 0);
    } finally { await ctx.close(); }
  });

  test('a failed status keeps the previous state; without a dictionary the names say "datasource"', async () => {
    const { ctx, page } = await openPage({ dictionaries: {} });
    try {
      await choose(page, 'ds-1');
      await page.locator('#emptyState').waitFor();
      // The tools button is hidden without a dictionary; the dialog still works from the page's script.
      await page.evaluate(() => document.getElementById('btnTools').click());
      await page.locator('#toolsModal.active').waitFor();
      assert.deepEqual(await page.locator('.dd-ferramenta-nome').allTextContents(),
        ['get_database_schema_datasource', 'query_datasource', 'execute_sql_datasource']);
      assert.deepEqual(await page.locator('.dd-ferramenta .selo').allTextContents(), Array(3).fill(T['dictionary.tool_not_registered']));
      assert.deepEqual(await page.locator('.dd-ferramenta input[type=checkbox]').evaluateAll((b) => b.map((x) => x.checked)), [true, true, true]);
    } finally { await ctx.close(); }
  });

  test('publishing: the dialog prefilled as text, a name required, a failure keeps it, a success reloads', async () => {
    const d = { ...sampleDictionary(), datasource_name: 'erp "<b>vendas</b>"' };
    const { ctx, page, dialogs, s } = await openPage({ dictionaries: { 'ds-1': d } });
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await page.click('#btnPublish');
      await page.locator('#publishModal').waitFor();
      assert.equal(await page.inputValue('#publishName'), 'erp "<b>vendas</b>"');
      assert.equal(await page.inputValue('#publishDescription'), T['dictionary.publish_default_desc'] + ' erp "<b>vendas</b>"');
      assert.equal(await page.isChecked('#publishPublic'), false);
      assert.equal(await page.locator('#publishModal b').count(), 0);

      await page.fill('#publishName', '   ');
      await page.click('#publishConfirm');
      assert.equal((await waitDialog(dialogs, 1)).message, T['dictionary.publish_name_required']);

      await page.fill('#publishName', '  Vendas  ');
      await page.fill('#publishDescription', ' Dicionário ');
      await page.check('#publishPublic');
      s.answer = (c) => (c.path.endsWith('/publish') ? { status: 500, text: 'backend retornou status 502' } : undefined);
      await page.click('#publishConfirm');
      assert.equal((await waitDialog(dialogs, 2)).message, T['dictionary.publish_err'] + ' backend retornou status 502');
      assert.equal(await page.locator('#publishModal').count(), 1);

      s.answer = undefined;
      const loadsBefore = s.calls.filter((c) => c.path === '/api/data-dictionary/datasource/ds-1').length;
      await page.click('#publishConfirm');
      assert.equal((await waitDialog(dialogs, 3)).message, T['dictionary.published_ok']);
      assert.equal(await page.locator('#publishModal').count(), 0);
      const pub = s.calls.filter((c) => c.path === '/api/data-dictionary/dict-1/publish').pop();
      assert.deepEqual(pub.body, { name: 'Vendas', description: 'Dicionário', is_public: true });
      await until(() => s.calls.filter((c) => c.path === '/api/data-dictionary/datasource/ds-1').length > loadsBefore);
      assert.equal(s.calls.filter((c) => c.path === '/api/data-dictionary/datasource/ds-1').length, loadsBefore + 1);

      // Cancel, or Escape, removes the dialog.
      await page.click('#btnPublish');
      await page.click('#publishCancel');
      assert.equal(await page.locator('#publishModal').count(), 0);
      await page.click('#btnPublish');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#publishModal').count(), 0);
    } finally { await ctx.close(); }
  });

  test('deleting the dictionary asks first and leaves the empty state', async () => {
    const s = { confirm: false };
    const { ctx, page, dialogs } = await openPage(s);
    try {
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      await page.click('#btnDelete');
      assert.equal((await waitDialog(dialogs, 1)).message, T['dictionary.delete_confirm']);
      assert.equal(s.calls.filter((c) => c.method === 'DELETE').length, 0);
      s.confirm = true;
      await page.click('#btnDelete');
      assert.equal((await waitDialog(dialogs, 3)).message, T['dictionary.deleted']);
      assert.ok(s.calls.some((c) => c.method === 'DELETE' && c.path === '/api/data-dictionary/dict-1'));
      assert.deepEqual(await visibleStates(page), ['emptyState']);
      assert.equal(await page.locator('#btnPublish').isHidden(), true);
    } finally { await ctx.close(); }
  });

  test('sync: the button waits, then the answer\'s message and a reload; a failure restores the button', async () => {
    const s = {};
    const { ctx, page, dialogs } = await openPage(s);
    try {
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/api/data-dictionary/sync', async (route) => {
        await held;
        route.fulfill({ status: 401, contentType: 'text/plain', body: 'Connector not authenticated with backend\n' });
      });
      await page.click('#btnSync');
      assert.equal((await waitDialog(dialogs, 1)).message, T['dictionary.sync_confirm']);
      await page.locator('#btnSync:disabled').waitFor();
      assert.equal(await page.locator('#btnSyncText').textContent(), '\u23F3 ' + T['dictionary.syncing']);
      release();
      assert.equal((await waitDialog(dialogs, 2)).message, T['dictionary.sync_err'] + ' Connector not authenticated with backend');
      assert.equal(await page.isEnabled('#btnSync'), true);
      assert.equal(await page.locator('#btnSyncText').textContent(), T['common.sync']);

      await page.unroute('**/api/data-dictionary/sync');
      const reloaded = page.waitForEvent('load', { timeout: 20000 });
      await page.click('#btnSync');
      assert.equal((await waitDialog(dialogs, 4)).message, 'Sincronização iniciada.\n\n' + T['dictionary.sync_check_logs']);
      await reloaded;
    } finally { await ctx.close(); }
  });

  test('the page speaks the chosen language', async () => {
    const en = localeTexts('en-US');
    const { ctx, page } = await openPage({}, 'en-US');
    try {
      assert.equal((await page.locator('#btnAnalyze').textContent()).trim(), en['dictionary.analyze_ai']);
      await choose(page, 'ds-1');
      await page.locator('#dictionaryView').waitFor();
      assert.equal(await page.locator('#factStatus').textContent(), en['dictionary.status_done']);
      assert.equal(await page.getAttribute('#tableSearch', 'placeholder'), en['dictionary.search_placeholder'] + '...');
    } finally { await ctx.close(); }
  });
});

describe('against the agent\'s own routes', () => {
  test('data sources from the configuration; the backend refusing the dictionary leaves the empty state; a database that cannot be reached fails the table list', async () => {
    const ctx = await h.signedInContext();
    try {
      const created = await ctx.request.post('/api/config/datasources', { data: {
        name: 'loja <b>"x"</b>', type: 'postgres', host: '127.0.0.1', port: 1, database: 'nada', username: 'u', password: 'p', active: true } });
      assert.equal(created.status(), 201, await created.text());
      const ds = await created.json();
      const page = await ctx.newPage();
      const dialogs = [];
      page.on('dialog', async (dlg) => { dialogs.push(dlg.message()); await dlg.accept(); });
      await page.goto('/config/data-dictionary');
      const option = page.locator(`#datasourceSelect option[value="${ds.id}"]`);
      await option.waitFor({ state: 'attached' });
      assert.equal(await option.textContent(), 'loja <b>"x"</b> (postgres)');

      const answered = page.waitForResponse((r) => r.url().includes('/api/data-dictionary/datasource/'));
      await choose(page, ds.id);
      assert.notEqual((await answered).status(), 200);
      assert.deepEqual(await visibleStates(page), ['emptyState']);

      await page.click('#btnAnalyze');
      await until(() => dialogs.length > 0);
      assert.ok(dialogs[0].startsWith(T['dictionary.load_tables_err'] + ': '), dialogs[0]);
      assert.equal(await page.locator('#selectModal.active').count(), 0);
    } finally { await ctx.close(); }
  });
});

// A whole analysis on a real PostgreSQL database (scripts/test-services.sh): the agent's table list,
// its analysis with the backend's AI answering, the live progress stream, then edits and removals
// on the dictionary the analysis stored.
describe('a real analysis on PostgreSQL', { skip: !process.env.PG_TEST_DSN && 'PG_TEST_DSN is not set (scripts/test-services.sh)' }, () => {
  const QUOTED = 'dd_it\'s "x"';
  const fake = { published: null, localId: null, aiTables: [] };
  let h2;
  const dsn = Object.fromEntries((process.env.PG_TEST_DSN || '').split(/\s+/).filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)));

  before(async () => {
    const { execFileSync } = await import('node:child_process');
    execFileSync('psql', [process.env.PG_TEST_DSN, '-v', 'ON_ERROR_STOP=1', '-q', '-c', `
      DROP TABLE IF EXISTS dd_clientes, "dd_it's ""x""";
      CREATE TABLE dd_clientes (id integer PRIMARY KEY, nome varchar(80), email text);
      INSERT INTO dd_clientes VALUES (1, 'Ana', 'ana@example.com'), (2, '<b>Bruno</b>', NULL);
      CREATE TABLE "dd_it's ""x""" (valor text);
      INSERT INTO "dd_it's ""x""" VALUES ('<img src=x onerror=alert(1)>');`], { stdio: ['ignore', 'ignore', 'inherit'] });
    h2 = await startHarness({
      backendRoutes(method, url, body) {
        if (method === 'POST' && url === '/api/data-dictionary/analyze') {
          const req = JSON.parse(body);
          fake.aiTables.push(...req.tables.map((tb) => tb.table_name));
          return { status: 200, json: { tables: req.tables.map((tb) => ({
            table_name: tb.table_name, description: 'IA: ' + tb.table_name, row_count: tb.row_count, ai_generated: true,
            columns: tb.columns.map((c) => ({ name: c.name, type: c.type, size: c.size || 0, nullable: c.nullable, description: 'IA col ' + c.name,
              ai_generated: true, sample_values: [] })) })) } };
        }
        if (method === 'GET' && url.startsWith('/api/functions?')) {
          // The tools are registered under the data source's name with underscores.
          return { status: 200, json: [{ name: 'query_pg_testes', is_public: false, description: 'consulta' }, { name: 'outra_coisa' }] };
        }
        if (method === 'POST' && url === '/api/connector/dictionaries/publish') {
          fake.published = JSON.parse(body);
          return { status: 200, json: { id: 'backend-dict-1', action: 'created' } };
        }
        if (method === 'GET' && url.startsWith('/api/connector/full-config') && fake.published && fake.localId) {
          const p = fake.published;
          return { status: 200, json: { dictionaries: [{ id: fake.localId, name: p.name, description: p.description, datasource_id: p.datasource_id,
            datasource_name: p.datasource_name, datasource_type: p.datasource_type, dictionary_data: p.dictionary_data, is_public: false,
            version: 1, created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z' }] } };
        }
        return undefined;
      },
    });
  });
  after(async () => { if (h2) await h2.stop(); });

  test('choose tables, follow the progress to the end, then edit and remove on the stored dictionary', async () => {
    const ctx = await h2.signedInContext();
    try {
      const created = await ctx.request.post('/api/config/datasources', { data: {
        name: 'pg testes', type: 'postgres', host: dsn.host, port: Number(dsn.port), database: dsn.dbname, username: dsn.user,
        password: dsn.password, active: true } });
      assert.equal(created.status(), 201, await created.text());
      const ds = await created.json();
      const page = await ctx.newPage();
      const dialogs = [];
      page.on('dialog', async (dlg) => { dialogs.push(dlg.message()); await dlg.accept(); });
      const requests = [];
      page.on('request', (r) => requests.push(r.method() + ' ' + new URL(r.url()).pathname));
      await page.goto('/config/data-dictionary');
      await page.locator(`#datasourceSelect option[value="${ds.id}"]`).waitFor({ state: 'attached' });
      await choose(page, ds.id);
      await page.locator('#emptyState').waitFor();

      await page.click('#btnAnalyze');
      await page.locator('#selectModal.active').waitFor({ timeout: 15000 });
      await page.click('#deselectAll');
      await page.fill('#selectSearch', 'dd_');
      assert.deepEqual((await page.locator('.dd-sel-item .dd-sel-nome').allTextContents()).sort(), ['dd_clientes', QUOTED]);
      await page.locator('.dd-sel-item').filter({ hasText: 'dd_clientes' }).click();
      await page.locator('.dd-sel-item').filter({ hasText: QUOTED }).click();
      const started = page.waitForResponse((r) => r.url().includes('/api/data-dictionary/analyze/'));
      await page.click('#selectConfirm');
      const answer = await started;
      assert.equal(answer.status(), 200);
      fake.localId = (await answer.json()).id;

      await page.locator('#dictionaryView').waitFor({ timeout: 30000 });
      assert.deepEqual(dialogs, []);
      assert.deepEqual(fake.aiTables.sort(), ['dd_clientes', QUOTED]);
      const iStart = requests.findIndex((r) => r.startsWith('POST /api/data-dictionary/analyze/'));
      assert.ok(requests.slice(iStart).includes('GET /api/data-dictionary/' + encodeURIComponent(fake.localId) + '/progress'), requests.join('\n'));
      assert.deepEqual((await cardNames(page)).sort(), ['dd_clientes', QUOTED]);
      assert.equal(await card(page, QUOTED).locator('.dd-tabela-desc').textContent(), 'IA: ' + QUOTED);

      // A column description saved through the agent's own PUT.
      const c = card(page, 'dd_clientes');
      await c.locator('.dd-tabela-cab').click();
      await c.locator('tbody tr').filter({ hasText: 'email' }).locator('.dd-editar-coluna').click();
      await page.fill('#editDescription', 'E-mail de contato');
      await page.click('#editSave');
      await page.locator('#notice', { hasText: T['dictionary.saved_ok'] }).waitFor();
      const stored = await (await ctx.request.get('/api/data-dictionary/' + encodeURIComponent(fake.localId))).json();
      const storedTable = stored.tables.find((tb) => tb.table_name === 'dd_clientes');
      assert.equal(storedTable.columns.find((col) => col.name === 'email').description, 'E-mail de contato');
      assert.equal(storedTable.user_modified, true);

      // The table with quotes in its name is removed through the agent's DELETE.
      await card(page, QUOTED).locator('.dd-remover-tabela').click();
      await until(() => dialogs.length >= 2);
      assert.equal(dialogs[1], T['dictionary.table_removed_ok']);
      const after = await (await ctx.request.get('/api/data-dictionary/' + encodeURIComponent(fake.localId))).json();
      assert.deepEqual(after.tables.map((tb) => tb.table_name), ['dd_clientes']);

      // The tools: shown with the name as it is, found by the server under the name with underscores.
      await page.click('#btnTools');
      await page.locator('#toolsModal.active').waitFor();
      const tools = page.locator('.dd-ferramenta');
      assert.deepEqual(await tools.locator('.dd-ferramenta-nome').allTextContents(),
        ['get_database_schema_pg testes', 'query_pg testes', 'execute_sql_pg testes']);
      assert.deepEqual(await tools.locator('.selo').allTextContents(),
        [T['dictionary.tool_not_registered'], T['dictionary.tool_registered'], T['dictionary.tool_not_registered']]);
      assert.equal(await tools.nth(1).locator('input[type=checkbox]').isChecked(), false);
      assert.notEqual(await tools.nth(1).locator('textarea').inputValue(), '');
    } finally { await ctx.close(); }
  });
});
