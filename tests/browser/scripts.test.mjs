// The scripts page in a real browser: the list grouped by category, the edit dialog with its code
// editor and language examples, saving, testing with the real script engines, registering again,
// deleting, reloading, the AI helpers against the fake backend, the API reference window, and
// texts from records shown as text in every language.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { localeCodes, localeTexts, outputDir, startHarness, until, watchPage } from './harness.mjs';

const pt = localeTexts('pt-BR');
const MARKUP = '<img src=x onerror="window.__pwned=1">';

let h;
let api;  // a signed-in request context for arranging the agent's scripts
before(async () => {
  h = await startHarness();
  api = (await h.signedInContext()).request;
});
after(async () => { if (h) await h.stop(); });

async function listScripts() {
  const r = await api.get('/api/config/scripts');
  assert.equal(r.status(), 200);
  return (await r.json()) || [];
}

// Empties the agent's lists the way the backend does: a forced reload of an empty configuration
// (template scripts cannot be deleted through the API).
async function clearScripts() {
  h.backendRoutes['GET /api/connector/full-config'] = () => ({ body: { datasources: [], functions: [], scripts: [], api_connectors: [] } });
  try {
    const r = await api.post('/api/config/reload');
    assert.equal(r.status(), 200, await r.text());
  } finally {
    delete h.backendRoutes['GET /api/connector/full-config'];
  }
  assert.deepEqual(await listScripts(), []);
}

async function addScript(fields) {
  const r = await api.post('/api/config/scripts', {
    data: { description: 'd', code: '({ ok: true })', language: 'javascript', timeout: 10, active: true, parameters: [], ...fields },
  });
  assert.ok([201, 207].includes(r.status()), `create: ${r.status()} ${await r.text()}`);
  const body = await r.json();
  return body.script || body;
}

// A page of the scripts console with its dialogs answered: `answers` are used in order for
// confirm() (true = OK), alerts are collected.
async function openPage({ locale, answers = [] } = {}) {
  const ctx = await h.signedInContext();
  if (locale) await ctx.addCookies([{ name: 'locale', value: locale, url: h.origin }]);
  const page = await ctx.newPage();
  const seen = watchPage(page);
  const alerts = [];
  page.on('dialog', async (d) => {
    if (d.type() === 'confirm') {
      alerts.push(`confirm: ${d.message()}`);
      if (answers.shift()) await d.accept(); else await d.dismiss();
      return;
    }
    alerts.push(d.message());
    await d.accept();
  });
  await page.goto('/config/scripts');
  await page.locator('#scriptsList :is(.empty-state, .cards, .scripts-grupo)').first().waitFor();
  return { ctx, page, seen, alerts };
}

async function waitForAlert(alerts, count = 1) {
  if (!(await until(() => alerts.length >= count))) throw new Error(`no alert (got ${JSON.stringify(alerts)})`);
  return alerts[count - 1];
}

const editorValue = (page) => page.evaluate(() => document.querySelector('#codeEditorHost .CodeMirror').CodeMirror.getValue());
const editorMode = (page) => page.evaluate(() => document.querySelector('#codeEditorHost .CodeMirror').CodeMirror.getOption('mode'));
const setEditor = (page, text) => page.evaluate((v) => document.querySelector('#codeEditorHost .CodeMirror').CodeMirror.setValue(v), text);
const card = (page, name) => page.locator('.script-card').filter({ has: page.locator('.script-nome', { hasText: name }) });

beforeEach(async () => { await clearScripts(); });

test('an empty list shows the empty state, in the page language', async () => {
  for (const code of ['pt-BR', 'it-IT']) {
    const texts = localeTexts(code);
    const { ctx, page, seen } = await openPage({ locale: code });
    try {
      await page.locator('.empty-state').waitFor();
      assert.equal((await page.locator('.empty-state h3').textContent()).trim(), texts['scripts.empty_title']);
      assert.equal((await page.locator('.empty-state p').textContent()).trim(), texts['scripts.empty_hint']);
      assert.equal(await page.locator('.empty-state svg.ico').getAttribute('width'), '44');
      assert.equal((await page.locator('.topo-sub').textContent()).trim(), `${texts['scripts.subtitle']} — Go, JavaScript, Python`);
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  }
});

describe('list', () => {
  test('scripts are grouped by the top level of their category, with sub-groups and counts', async () => {
    // Stored out of order: groups and sub-groups come sorted, scripts keep the list's order.
    await addScript({ name: 'raiz_1' });
    await addScript({ name: 'urgente', category: 'Estoque/Pedidos/Urgentes' });
    await addScript({ name: 'pedido_b', category: 'Estoque/Pedidos' });
    await addScript({ name: 'vendas_1', category: 'Vendas' });
    await addScript({ name: 'estoque_proprio', category: 'Estoque' });
    await addScript({ name: 'pedido_a', category: 'Estoque/Pedidos' });
    await addScript({ name: 'aspas', category: 'Com "aspas" <b>' });
    await addScript({ name: 'raiz_2' });
    const { ctx, page, seen, alerts } = await openPage();
    try {
      const layout = await page.evaluate(() => {
        const names = (box) => [...box.querySelectorAll(':scope > .cards > .script-card .script-nome')].map((e) => e.textContent);
        return [...document.querySelectorAll('#scriptsList > *')].map((node) => {
          if (!node.classList.contains('scripts-grupo')) return { root: [...node.querySelectorAll('.script-nome')].map((e) => e.textContent) };
          const body = node.querySelector(':scope > .grupo-corpo');
          return {
            group: node.querySelector(':scope > .grupo-cabeca .grupo-nome').textContent,
            count: node.querySelector(':scope > .grupo-cabeca .contagem').textContent,
            own: names(body),
            subs: [...body.querySelectorAll(':scope > .scripts-subgrupo')].map((s) => ({
              title: s.querySelector('.grupo-nome').textContent,
              count: s.querySelector('.contagem').textContent,
              names: names(s.querySelector('.grupo-corpo')),
            })),
          };
        });
      });
      assert.deepEqual(layout, [
        { group: 'Com "aspas" <b>', count: '1', own: ['aspas'], subs: [] },
        { group: 'Estoque', count: '4', own: ['estoque_proprio'], subs: [
          { title: 'Pedidos', count: '2', names: ['pedido_b', 'pedido_a'] },
          { title: 'Pedidos/Urgentes', count: '1', names: ['urgente'] },
        ] },
        { group: 'Vendas', count: '1', own: ['vendas_1'], subs: [] },
        { root: ['raiz_1', 'raiz_2'] },
      ]);
      assert.equal(await page.locator('.grupo-cabeca svg.ico').first().isVisible(), true);

      // Closing a group and a sub-group survives a re-rendering of the list.
      const estoque = page.locator('.scripts-grupo[data-category="Estoque"]');
      const pedidos = page.locator('.scripts-subgrupo[data-category="Estoque/Pedidos"]');
      await pedidos.locator('.grupo-cabeca').click();
      assert.equal(await pedidos.locator('.grupo-corpo').isVisible(), false);
      await page.locator('.scripts-grupo[data-category="Vendas"] > .grupo-cabeca').click();
      // Registering again fetches and draws the list anew.
      await card(page, 'raiz_1').locator('[data-action="register"]').click();
      assert.equal(await waitForAlert(alerts), pt['scripts.registered']);
      await page.waitForFunction(() => document.querySelectorAll('.scripts-grupo').length === 3);
      assert.equal(await page.locator('.scripts-grupo[data-category="Vendas"] > .grupo-corpo').isVisible(), false);
      assert.equal(await page.locator('.scripts-grupo[data-category="Vendas"] > .grupo-cabeca').getAttribute('aria-expanded'), 'false');
      assert.equal(await estoque.locator(':scope > .grupo-corpo').isVisible(), true);
      await estoque.locator(':scope > .grupo-cabeca').click();
      assert.equal(await estoque.locator(':scope > .grupo-corpo').isVisible(), false);
      await estoque.locator(':scope > .grupo-cabeca').click();
      assert.equal(await pedidos.locator('.grupo-corpo').isVisible(), false, 'the sub-group stays closed');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  });

  test('a card shows language, template, MCP and state badges, limits and a code preview, all as text', async () => {
    const long = 'x'.repeat(310);
    const cases = [
      { rec: { name: 'go_vazio', language: '' }, lang: 'Go', icon: 'go.svg' },
      { rec: { name: 'go_desconhecido', language: 'ruby' }, lang: 'Go', icon: 'go.svg' },
      { rec: { name: 'go_constructor', language: 'constructor' }, lang: 'Go', icon: 'go.svg' },
      { rec: { name: 'go_tostring', language: 'toString' }, lang: 'Go', icon: 'go.svg' },
      { rec: { name: 'em_js', language: 'javascript', code: long }, lang: 'JS', icon: 'javascript.svg', preview: 'x'.repeat(300) + '...' },
      { rec: { name: 'em_python', language: 'python', code: 'result = 1', cache_minutes: 15, is_public: true }, lang: 'Python', icon: 'python.svg', cache: true, mcp: true, preview: 'result = 1' },
      { rec: { name: MARKUP, description: MARKUP, code: MARKUP, active: false, parameters: [{ name: 'a', type: 'string' }, { name: 'b', type: 'number' }] }, lang: 'JS', icon: 'javascript.svg', inactive: true, params: 2, preview: MARKUP },
      { rec: { name: 'de_template', is_from_template: true, backend_id: 'b1' }, lang: 'JS', icon: 'javascript.svg', template: true },
    ];
    for (const c of cases) await addScript({ timeout: 45, ...c.rec });
    const { ctx, page, seen } = await openPage();
    try {
      for (const c of cases) {
        const k = card(page, c.rec.name);
        assert.equal(await k.count(), 1, c.rec.name);
        assert.equal((await k.locator('.lang-badge').textContent()).trim(), c.lang, c.rec.name);
        assert.match(await k.locator('.lang-badge img').getAttribute('src'), new RegExp(`/static/icons/${c.icon}$`));
        assert.equal(await k.locator('.selo', { hasText: 'Template' }).count(), c.template ? 1 : 0, c.rec.name);
        assert.equal(await k.locator('.selo', { hasText: 'MCP' }).count(), c.mcp ? 1 : 0, c.rec.name);
        const state = k.locator(c.inactive ? '.selo--inativo' : '.selo--ativo');
        assert.equal((await state.textContent()).trim(), c.inactive ? pt['common.inactive'] : pt['common.active']);
        assert.equal(await state.locator('svg.ico').count(), 1, 'a state has an icon as well as a word');
        const meta = await k.locator('.script-meta').textContent();
        assert.ok(meta.includes(`${pt['scripts.timeout']}: 45s`), meta);
        assert.ok(meta.includes(`${c.params || 0} ${pt['scripts.params_count']}`), meta);
        assert.equal(meta.includes(`${pt['scripts.cache']}: 15min`), !!c.cache, meta);
        if (c.preview) assert.equal(await k.locator('.script-codigo').textContent(), c.preview);
        const actions = await k.locator('.script-acoes button').evaluateAll((bs) => bs.map((b) => b.getAttribute('data-action')));
        assert.deepEqual(actions, c.template ? ['test'] : ['test', 'register', 'edit', 'delete'], c.rec.name);
      }
      assert.equal((await card(page, MARKUP).locator('.script-desc').textContent()), MARKUP);
      assert.equal(await page.locator('#scriptsList img:not(.lang-badge img)').count(), 0, 'no markup from a record');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  });

  test('a list that cannot be fetched is shown as empty', async () => {
    await addScript({ name: 'escondido' });
    const { ctx, page } = await openPage();
    try {
      await card(page, 'escondido').waitFor();
      await page.route('**/api/config/scripts', (route) => route.fulfill({ status: 500, body: 'quebrou' }));
      await page.reload();
      await page.locator('.empty-state').waitFor();
    } finally {
      await ctx.close();
    }
  });
});

describe('edit dialog', () => {
  test('a new script: defaults, examples per language, category, form checks and what is sent', async () => {
    const { ctx, page, alerts, seen } = await openPage();
    try {
      await page.locator('#btnNovoScript').click();
      await page.locator('#scriptModal.active').waitFor();
      assert.equal(await page.locator('#scriptModalTitle').textContent(), pt['scripts.new']);
      assert.equal(await page.locator('#scriptTimeout').inputValue(), '30');
      assert.equal(await page.locator('#scriptCacheMinutes').inputValue(), '0');
      assert.equal(await page.locator('#scriptActive').isChecked(), true);
      assert.equal(await page.locator('#scriptPublic').isChecked(), false);
      assert.equal(await page.locator('#scriptCategory').inputValue(), '');
      assert.equal(await page.locator('.lang-opcao.active').getAttribute('data-lang'), 'go');
      assert.equal(await page.locator('.api-box:visible').getAttribute('data-api-lang'), 'go');
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      const goExample = await editorValue(page);
      assert.match(goExample, /DBQuery\("mysql"/);
      assert.match(goExample, /loja_id/);
      assert.equal(await editorMode(page), 'go');
      assert.ok(await page.locator('#codeEditorHost .CodeMirror.cm-s-brevandor').count());

      // Creating: every language switch puts that language's example in place, typed code or not.
      for (const [lang, mark] of [['javascript', /console\.log/], ['python', /result = main\(\)/], ['javascript', /toISOString/]]) {
        await setEditor(page, 'meu código');
        await page.locator(`.lang-opcao[data-lang="${lang}"]`).click();
        assert.match(await editorValue(page), mark, lang);
        assert.equal(await editorMode(page), lang);
        assert.equal(await page.locator('.api-box:visible').getAttribute('data-api-lang'), lang);
      }
      await setEditor(page, '({ total: 1 })');

      // The category: the choice offers "+ Nova categoria...", which turns into a text field.
      await page.locator('#scriptCategory').selectOption('__nova__');
      assert.equal(await page.locator('#scriptCategoryNew').isVisible(), true);
      assert.equal(await page.locator('#btnCategoriaModo').textContent(), 'Existente');
      await page.locator('#scriptCategoryNew').fill('  Estoque/Pedidos  ');

      await page.locator('#scriptName').fill('soma_vendas');
      await page.locator('#scriptDescription').fill(MARKUP);
      await page.locator('#scriptCacheMinutes').fill('5');
      await page.locator('#scriptPublic').check();

      // The browser's own checks: a time limit of 0 or above 300 is refused before anything is sent.
      let posts = 0;
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/config/scripts')) posts += 1; });
      for (const bad of ['0', '301', '']) {
        await page.locator('#scriptTimeout').fill(bad);
        await page.locator('#btnSalvarScript').click();
        assert.equal(await page.locator('#scriptTimeout').evaluate((e) => e.validity.valid), false, bad);
      }
      await page.locator('#scriptName').fill('');
      await page.locator('#scriptTimeout').fill('120');
      await page.locator('#btnSalvarScript').click();
      assert.equal(posts, 0);
      await page.locator('#scriptName').fill('soma_vendas');

      // The backend refuses the name: the agent keeps the script and answers 207 with a warning
      // in the page's language, which counts as saved.
      h.backendRoutes['POST /api/functions'] = () => ({ status: 409, body: '{"code":"function_name_taken","error":"taken"}' });
      const [post] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/config/scripts')),
        page.locator('#btnSalvarScript').click(),
      ]);
      assert.equal(post.headers()['content-type'], 'application/json');
      assert.deepEqual(JSON.parse(post.postData()), {
        name: 'soma_vendas', description: MARKUP, category: 'Estoque/Pedidos', code: '({ total: 1 })', language: 'javascript',
        timeout: 120, cache_minutes: 5, active: true, is_public: true, parameters: [],
      });
      try {
        assert.equal(await waitForAlert(alerts), `${pt['scripts.saved_ok']}\n${pt['functions.name_taken']}`);
      } finally {
        delete h.backendRoutes['POST /api/functions'];
      }
      assert.equal(await page.locator('#scriptModal').evaluate((e) => e.classList.contains('active')), false);
      assert.equal(await page.locator('#codeEditorHost .CodeMirror').count(), 0, 'closing removes the editor');
      await page.locator('.scripts-subgrupo[data-category="Estoque/Pedidos"] .script-nome', { hasText: 'soma_vendas' }).waitFor();
      const stored = (await listScripts()).find((s) => s.name === 'soma_vendas');
      assert.equal(stored.timeout, 120);
      assert.equal(stored.category, 'Estoque/Pedidos');
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  });

  test('editing fills the form, keeps own code on a language switch and sends a PUT', async () => {
    const params = [{ name: 'loja_id', type: 'string', description: 'Loja', required: true, default_value: '7' }];
    const s = await addScript({ name: 'editavel', description: 'antes', category: 'Vendas', language: 'python', code: 'result = {"a": 1}',
      timeout: 12, cache_minutes: 3, is_public: true, active: false, parameters: params });
    await addScript({ name: 'outro', category: 'Estoque' });
    const { ctx, page, alerts } = await openPage();
    try {
      await card(page, 'editavel').locator('[data-action="edit"]').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      assert.equal(await page.locator('#scriptModalTitle').textContent(), pt['scripts.modal_edit_title2']);
      assert.equal(await page.locator('#scriptName').inputValue(), 'editavel');
      assert.equal(await page.locator('#scriptDescription').inputValue(), 'antes');
      assert.equal(await page.locator('#scriptCategory').inputValue(), 'Vendas');
      const options = await page.locator('#scriptCategory option').evaluateAll((os) => os.map((o) => o.textContent));
      assert.deepEqual(options, [pt['scripts.no_category'], 'Estoque', 'Vendas', '+ Nova categoria...']);
      assert.equal(await page.locator('#scriptTimeout').inputValue(), '12');
      assert.equal(await page.locator('#scriptCacheMinutes').inputValue(), '3');
      assert.equal(await page.locator('#scriptActive').isChecked(), false);
      assert.equal(await page.locator('#scriptPublic').isChecked(), true);
      assert.equal(await page.locator('.lang-opcao.active').getAttribute('data-lang'), 'python');
      assert.equal(await editorMode(page), 'python');
      assert.equal(await editorValue(page), 'result = {"a": 1}');
      assert.deepEqual(JSON.parse(await page.locator('#parametersJson').inputValue()), params);
      assert.equal(await page.locator('#parametersJson').inputValue(), JSON.stringify(params, null, 2));

      // Editing: own code stays when the language changes; an untouched example is swapped.
      await page.locator('.lang-opcao[data-lang="javascript"]').click();
      assert.equal(await editorValue(page), 'result = {"a": 1}');
      assert.equal(await editorMode(page), 'javascript');
      await setEditor(page, '   ');
      await page.locator('.lang-opcao[data-lang="go"]').click();
      assert.match(await editorValue(page), /return map\[string\]interface\{\}\{/);
      await page.locator('.lang-opcao[data-lang="python"]').click();
      assert.match(await editorValue(page), /def main\(\):/, 'an example is replaced by the next one');
      await setEditor(page, 'result = {"b": 2}');

      // Back to no category through the button.
      await page.locator('#btnCategoriaModo').click();
      await page.locator('#scriptCategoryNew').fill('Nova');
      await page.locator('#btnCategoriaModo').click();
      assert.equal(await page.locator('#scriptCategoryNew').inputValue(), '');
      await page.locator('#scriptCategory').selectOption('');
      await page.locator('#scriptDescription').fill('depois');

      h.backendRoutes['POST /api/functions'] = () => ({ status: 201, body: '{"id":"backend-fn-1"}' });
      const [put] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'PUT'),
        page.locator('#btnSalvarScript').click(),
      ]);
      assert.equal(new URL(put.url()).pathname, `/api/config/scripts/${s.id}`);
      const sent = JSON.parse(put.postData());
      assert.deepEqual(Object.keys(sent).sort(), ['active', 'cache_minutes', 'category', 'code', 'description', 'is_public', 'language', 'name', 'parameters', 'timeout']);
      assert.deepEqual({ ...sent, parameters: undefined }, {
        name: 'editavel', description: 'depois', category: '', code: 'result = {"b": 2}', language: 'python', timeout: 12,
        cache_minutes: 3, active: false, is_public: true, parameters: undefined,
      });
      try {
        assert.equal(await waitForAlert(alerts), pt['scripts.saved_ok']);
      } finally {
        delete h.backendRoutes['POST /api/functions'];
      }
      await page.locator('#scriptsList > .cards .script-nome', { hasText: 'editavel' }).waitFor();
      const stored = (await listScripts()).find((x) => x.id === s.id);
      assert.equal(stored.description, 'depois');
      assert.equal(stored.code, 'result = {"b": 2}');
    } finally {
      await ctx.close();
    }
  });

  test('each language\'s example runs in its engine as far as the database call', async () => {
    // No data source "mysql" exists here: an example that compiles fails at DBQuery, not before.
    const { ctx, page } = await openPage();
    try {
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      for (const lang of ['go', 'javascript', 'python']) {
        await page.locator(`.lang-opcao[data-lang="${lang}"]`).click();
        const s = await addScript({ name: `exemplo_${lang}`, language: lang, code: await editorValue(page), timeout: 20 });
        const r = await api.post(`/api/config/scripts/${s.id}/test`, { data: { loja_id: '3' } });
        const reply = await r.json();
        assert.equal(reply.success, false, lang);
        assert.match(reply.error, /datasource não encontrado: mysql/, `${lang}: ${reply.error}`);
      }
    } finally {
      await ctx.close();
    }
  });

  test('a refused save shows the reply text and keeps the dialog open', async () => {
    const { ctx, page, alerts } = await openPage();
    try {
      await page.route('**/api/config/scripts', (route) => (route.request().method() === 'POST'
        ? route.fulfill({ status: 400, contentType: 'text/plain', body: 'corpo <inválido>' }) : route.continue()));
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      await page.locator('#scriptName').fill('x');
      await page.locator('#scriptDescription').fill('y');
      await page.locator('#btnSalvarScript').click();
      assert.equal(await waitForAlert(alerts), `${pt['scripts.save_err']}: corpo <inválido>`);
      assert.equal(await page.locator('#scriptModal.active').count(), 1);
      // Escape closes the dialog and removes the editor.
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#scriptModal.active').count(), 0);
      assert.equal(await page.locator('#codeEditorHost .CodeMirror').count(), 0);
    } finally {
      await ctx.close();
    }
  });

  test('a language named like a member of every object ("constructor") opens as Go, and is saved as "go"', async () => {
    await addScript({ name: 'lingua_estranha', language: 'constructor', code: 'minha_versao' });
    const { ctx, page, alerts, seen } = await openPage();
    try {
      await card(page, 'lingua_estranha').locator('[data-action="edit"]').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      assert.equal(await page.locator('.lang-opcao.active').getAttribute('data-lang'), 'go');
      assert.equal(await editorMode(page), 'go');
      assert.equal(await editorValue(page), 'minha_versao');
      const [put] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'PUT'),
        page.locator('#btnSalvarScript').click(),
      ]);
      assert.equal(JSON.parse(put.postData()).language, 'go');
      await waitForAlert(alerts);
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  });

  test('a second submit while the first save is under way creates no second script', async () => {
    await clearScripts();
    const { ctx, page, alerts } = await openPage();
    try {
      // The agent's answer is held back until both submits have been made.
      let release;
      const held = new Promise((r) => { release = r; });
      let posts = 0;
      await page.route('**/api/config/scripts', async (route) => {
        if (route.request().method() === 'POST') { posts += 1; await held; }
        await route.continue();
      });
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      await page.locator('#scriptName').fill('uma_vez');
      await page.locator('#scriptDescription').fill('d');
      await page.locator('#btnSalvarScript').click();
      await page.evaluate(() => document.getElementById('scriptForm').requestSubmit());
      await page.locator('#scriptName').press('Enter');
      const busy = await page.locator('#btnSalvarScript').isDisabled();
      release();
      assert.ok((await waitForAlert(alerts)).startsWith(pt['scripts.saved_ok']));
      await page.waitForTimeout(300);  // time for a second request, if one was made
      assert.equal(posts, 1);
      assert.deepEqual((await listScripts()).map((x) => x.name), ['uma_vez']);
      assert.equal(busy, true, 'the save button waits for the answer');
      // The button is usable again for the next dialog.
      await page.locator('#btnNovoScript').click();
      assert.equal(await page.locator('#btnSalvarScript').isDisabled(), false);
    } finally {
      await ctx.close();
    }
  });
});

describe('parameters', () => {
  test('the visual editor shows a script\'s parameters as cards and what it holds is saved', async () => {
    const params = [{ name: 'loja_id', type: 'string', description: 'Loja "x" <b>', required: true, default_value: '7', minLength: 0 }];
    const s = await addScript({ name: 'com_params', parameters: params });
    const { ctx, page, alerts, seen } = await openPage();
    try {
      await card(page, 'com_params').locator('[data-action="edit"]').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      const cards = page.locator('#parametersList .visual-param-item');
      assert.equal(await cards.count(), 1);
      assert.equal(await cards.first().locator('[data-field="name"]').inputValue(), 'loja_id');
      assert.equal(await cards.first().locator('[data-field="description"]').inputValue(), 'Loja "x" <b>');
      assert.equal(await cards.first().locator('[data-field="minLength"]').inputValue(), '0');

      // One click adds one card.
      await page.locator('#btnAddParam').click();
      assert.equal(await cards.count(), 2);
      await cards.nth(1).locator('[data-field="name"]').fill('limite');
      await cards.nth(1).locator('[data-field="type"]').selectOption('integer');
      await cards.nth(1).locator('[data-field="minimum"]').fill('0');
      await page.locator('#btnAddParam').click();  // a card without a name is left out

      const [put] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'PUT'),
        page.locator('#btnSalvarScript').click(),
      ]);
      assert.deepEqual(JSON.parse(put.postData()).parameters, [
        ...params,
        { name: 'limite', type: 'integer', required: false, minimum: 0 },
      ]);
      await waitForAlert(alerts);
      assert.equal((await listScripts()).find((x) => x.id === s.id).parameters.length, 2);
      await card(page, 'com_params').locator('.script-meta', { hasText: `2 ${pt['scripts.params_count']}` }).waitFor();

      // Invalid JSON on the JSON tab stops the save before anything is sent.
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      assert.equal(await cards.count(), 0, 'a new script starts without cards');
      await page.locator('.param-tab[data-param-tab="json"]').click();
      assert.equal(await page.locator('#jsonParamEditor').isVisible(), true);
      await page.locator('#scriptName').fill('json_ruim');
      await page.locator('#scriptDescription').fill('x');
      await page.locator('#parametersJson').fill('[{"name": ');
      let posts = 0;
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/config/scripts')) posts += 1; });
      await page.locator('#btnSalvarScript').click();
      const msg = await waitForAlert(alerts, 2);
      assert.ok(msg.startsWith(`${pt['scripts.save_err']} JSON de parâmetros inválido: `), msg);
      assert.equal(posts, 0);
      assert.equal(await page.locator('#scriptModal.active').count(), 1);
      assert.deepEqual(seen.problems.filter((p) => !p.includes('Erro ao parsear')), []);
    } finally {
      await ctx.close();
    }
  });
});

describe('test dialog', () => {
  test('fields per parameter, a real run, and errors shown as text', async () => {
    const ok = await addScript({
      name: 'soma', language: 'javascript',
      code: '({ soma: Number(GetParam("a")) + 1, texto: GetParam("t"), dia: GetParam("d") })',
      parameters: [
        { name: 'a', type: 'number', default_value: '41' },
        { name: 't', type: 'string', default_value: 'x<b>y</b>' },
        { name: 'd', type: 'date' },
      ],
    });
    await addScript({ name: 'falha', language: 'javascript', code: `throw new Error(${JSON.stringify(MARKUP)})` });
    await addScript({ name: 'sem_params', language: 'python', code: 'result = {"ok": True}' });
    const { ctx, page, seen } = await openPage();
    try {
      await card(page, 'soma').locator('[data-action="test"]').click();
      await page.locator('#testModal.active').waitFor();
      const fields = await page.locator('#testParams .teste-campo').evaluateAll((gs) => gs.map((g) => {
        const i = g.querySelector('input');
        return [g.querySelector('label').textContent, i.type, i.value, i.placeholder];
      }));
      assert.deepEqual(fields, [['a (number)', 'number', '41', 'a'], ['t (string)', 'text', 'x<b>y</b>', 't'], ['d (date)', 'date', '', 'd']]);
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith(`/api/config/scripts/${ok.id}/test`)),
        page.locator('#btnRodarTeste').click(),
      ]);
      assert.deepEqual(JSON.parse(req.postData()), { a: '41', t: 'x<b>y</b>', d: '' });
      await page.locator('#testResult h4.ok').waitFor();
      assert.equal(await page.locator('#testResult h4').textContent(), pt['scripts.exec_ok']);
      assert.deepEqual(JSON.parse(await page.locator('#testResult pre').textContent()), { soma: 42, texto: 'x<b>y</b>', dia: '' });
      assert.match(await page.locator('#testResult pre').textContent(), /\n {2}"/, 'indented by two spaces');
      await page.locator('#btnFecharTeste').click();

      await card(page, 'falha').locator('[data-action="test"]').click();
      assert.equal(await page.locator('#testParams').textContent(), pt['scripts.test_no_params']);
      await page.locator('#btnRodarTeste').click();
      await page.locator('#testResult h4.erro').waitFor();
      assert.equal(await page.locator('#testResult h4').textContent(), pt['scripts.exec_err']);
      assert.ok((await page.locator('#testResult pre').textContent()).includes(MARKUP));
      assert.equal(await page.locator('#testResult img').count(), 0);
      await page.locator('#btnCancelarTeste').click();

      await card(page, 'sem_params').locator('[data-action="test"]').click();
      await page.locator('#btnRodarTeste').click();
      await page.locator('#testResult h4.ok').waitFor();
      assert.deepEqual(JSON.parse(await page.locator('#testResult pre').textContent()), { ok: true });
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(seen.problems, []);
    } finally {
      await ctx.close();
    }
  });

  test('a test that cannot be sent shows the failure', async () => {
    await addScript({ name: 'rede' });
    const { ctx, page, alerts } = await openPage();
    try {
      await page.route('**/test', (route) => route.abort());
      await card(page, 'rede').locator('[data-action="test"]').click();
      await page.locator('#btnRodarTeste').click();
      assert.ok((await waitForAlert(alerts)).startsWith(`${pt['scripts.err']} `));
    } finally {
      await ctx.close();
    }
  });
});

describe('register again, delete and reload', () => {
  test('register again sends the listed record unchanged; failures name status and text', async () => {
    const s = await addScript({ name: 'registrar', category: 'Cat', parameters: [{ name: 'p', type: 'string' }], cache_minutes: 2 });
    const { ctx, page, alerts } = await openPage();
    try {
      const listed = (await listScripts()).find((x) => x.id === s.id);
      const [put] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'PUT'),
        card(page, 'registrar').locator('[data-action="register"]').click(),
      ]);
      assert.deepEqual(JSON.parse(put.postData()), listed);
      assert.equal(await waitForAlert(alerts), pt['scripts.registered']);

      await page.route(`**/api/config/scripts/${s.id}`, (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'falhou <x>' }));
      await card(page, 'registrar').locator('[data-action="register"]').click();
      assert.equal(await waitForAlert(alerts, 2), `${pt['scripts.register_err']}: 500 - falhou <x>`);
      await page.unroute(`**/api/config/scripts/${s.id}`);
      await page.route(`**/api/config/scripts/${s.id}`, (route) => route.abort());
      await card(page, 'registrar').locator('[data-action="register"]').click();
      assert.ok((await waitForAlert(alerts, 3)).startsWith(`${pt['scripts.err']}: `));
    } finally {
      await ctx.close();
    }
  });

  test('delete asks first; a refusal of the question sends nothing', async () => {
    const s = await addScript({ name: 'apagar' });
    await addScript({ name: 'fica' });
    const { ctx, page, alerts } = await openPage({ answers: [false, true] });
    try {
      let deletes = 0;
      page.on('request', (r) => { if (r.method() === 'DELETE') deletes += 1; });
      await card(page, 'apagar').locator('[data-action="delete"]').click();
      assert.equal(await waitForAlert(alerts), `confirm: ${pt['scripts.delete_confirm']}`);
      assert.equal(deletes, 0);
      const [del] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'DELETE'),
        card(page, 'apagar').locator('[data-action="delete"]').click(),
      ]);
      assert.equal(new URL(del.url()).pathname, `/api/config/scripts/${s.id}`);
      assert.equal(await waitForAlert(alerts, 3), pt['scripts.deleted']);
      await card(page, 'apagar').waitFor({ state: 'detached' });
      assert.equal(await card(page, 'fica').count(), 1);
      assert.deepEqual((await listScripts()).map((x) => x.name), ['fica']);
    } finally {
      await ctx.close();
    }
  });

  test('reload: the button waits for the answer, then shows the backend message or success', async () => {
    await addScript({ name: 'local' });
    const { ctx, page, alerts } = await openPage();
    try {
      // The fake backend refuses the configuration: the agent answers 500 with its message.
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/api/config/reload', async (route) => { await held; await route.continue(); });
      await page.locator('#btnReload').click();
      assert.equal(await page.locator('#btnReload').isDisabled(), true);
      assert.equal(await page.locator('#btnReloadTexto').textContent(), 'Carregando...');
      release();
      const msg = await waitForAlert(alerts);
      assert.ok(msg.startsWith(`${pt['scripts.reload_err_prefix']} Erro ao recarregar configuração: `), msg);
      assert.equal(await page.locator('#btnReload').isDisabled(), false);
      assert.equal(await page.locator('#btnReloadTexto').textContent(), 'Reload');
      assert.equal(await card(page, 'local').count(), 1);
      await page.unroute('**/api/config/reload');

      // The backend's configuration replaces the local one and the list shows it.
      h.backendRoutes['GET /api/connector/full-config'] = () => ({ body: { datasources: [], functions: [], scripts: [], api_connectors: [] } });
      try {
        await page.locator('#btnReload').click();
        assert.equal(await waitForAlert(alerts, 2), pt['scripts.reload_ok']);
        await page.locator('.empty-state').waitFor();
      } finally {
        delete h.backendRoutes['GET /api/connector/full-config'];
      }

      await page.route('**/api/config/reload', (route) => route.abort());
      await page.locator('#btnReload').click();
      assert.equal(await waitForAlert(alerts, 3), pt['scripts.reload_err']);
      assert.equal(await page.locator('#btnReloadTexto').textContent(), 'Reload');
    } finally {
      await ctx.close();
    }
  });
});

describe('AI helpers', () => {
  const improve = '/api/connector/ai/improve-description';
  const generate = '/api/connector/ai/generate-code';

  test('improve the description: what is sent, the suggestion box, accept and discard, errors', async () => {
    let reply = { status: 200, body: JSON.stringify({ improved_description: `Melhor ${MARKUP}` }) };
    let authorization;
    h.backendRoutes[`POST ${improve}`] = (body, req) => { authorization = req.headers.authorization; return reply; };
    const { ctx, page, alerts, seen } = await openPage();
    try {
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      await page.locator('#scriptName').fill('nome_ia');
      await page.locator('#scriptDescription').fill('soma vendas');
      await page.locator('.lang-opcao[data-lang="python"]').click();
      await page.locator('.param-tab[data-param-tab="json"]').click();
      await page.locator('#parametersJson').fill('[{"name":"loja_id","type":"string"}]');

      const before = h.backendCalls.length;
      await page.locator('#btnMelhorarDescricao').click();
      await page.locator('.ai-sugestao').waitFor();
      const call = h.backendCalls.slice(before).find((c) => c.url === improve);
      assert.equal(authorization, 'Bearer session-token-for-tests');
      const sent = JSON.parse(call.body);
      assert.deepEqual(Object.keys(sent).sort(), ['code', 'description', 'language', 'name', 'parameters', 'type']);
      assert.equal(sent.description, 'soma vendas');
      assert.equal(sent.type, 'go_script');
      assert.equal(sent.language, 'python');
      assert.equal(sent.name, 'nome_ia');
      assert.match(sent.code, /def main/);
      assert.deepEqual(sent.parameters, [{ name: 'loja_id', type: 'string' }]);
      assert.equal(await page.locator('#btnMelhorarDescricao').isDisabled(), false);

      assert.equal(await page.locator('.ai-sugestao strong').textContent(), 'Sugestao da IA');
      assert.equal(await page.locator('#descricaoSugestaoTexto').inputValue(), `Melhor ${MARKUP}`);
      await page.locator('#descricaoSugestaoTexto').fill('Texto ajustado');
      await page.locator('.ai-sugestao button', { hasText: 'Aceitar' }).click();
      assert.equal(await page.locator('#scriptDescription').inputValue(), 'Texto ajustado');
      assert.equal(await page.locator('.ai-sugestao').count(), 0);

      // A second suggestion replaces the open box; "Descartar" leaves the description alone.
      await page.locator('#btnMelhorarDescricao').click();
      await page.locator('.ai-sugestao').waitFor();
      await page.locator('#btnMelhorarDescricao').click();
      await page.waitForFunction(() => !document.getElementById('btnMelhorarDescricao').disabled);
      assert.equal(await page.locator('.ai-sugestao').count(), 1);
      await page.locator('.ai-sugestao button', { hasText: 'Descartar' }).click();
      assert.equal(await page.locator('#scriptDescription').inputValue(), 'Texto ajustado');

      // Empty JSON parameters go as null; a refusal shows the reply text, or "Erro" and the status.
      await page.locator('#parametersJson').fill('');
      reply = { status: 422, body: '{"error":"descrição curta"}' };
      await page.locator('#btnMelhorarDescricao').click();
      assert.equal(await waitForAlert(alerts), `${pt['scripts.improve_desc_err']} {"error":"descrição curta"}`);
      assert.equal(JSON.parse(h.backendCalls.filter((c) => c.url === improve).at(-1).body).parameters, null);
      reply = { status: 500, body: '' };
      await page.locator('#btnMelhorarDescricao').click();
      assert.equal(await waitForAlert(alerts, 2), `${pt['scripts.improve_desc_err']} Erro 500`);
      assert.equal(await page.locator('#btnMelhorarDescricao').isDisabled(), false);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(seen.problems.filter((p) => !/status of (422|500)/.test(p)), []);
    } finally {
      delete h.backendRoutes[`POST ${improve}`];
      await ctx.close();
    }
  });

  test('generate code: an empty prompt sends nothing; the reply fills editor and parameters', async () => {
    let reply = { status: 200, body: JSON.stringify({ code: 'result = {"gerado": True}', parameters: [{ name: 'mes', type: 'integer', required: true }], explanation: 'Soma <por> mês' }) };
    h.backendRoutes[`POST ${generate}`] = () => reply;
    const { ctx, page, alerts } = await openPage({ locale: 'es-ES' });
    const es = localeTexts('es-ES');
    try {
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      await page.locator('.lang-opcao[data-lang="python"]').click();
      await page.locator('#scriptName').fill('gerar');
      await page.locator('#scriptDescription').fill('desc');
      await page.locator('#btnIaCodigo').click();
      assert.equal(await page.locator('#aiPainel').isVisible(), true);
      const before = h.backendCalls.length;
      await page.locator('#aiPrompt').fill('   ');
      await page.locator('#btnAiGerar').click();
      assert.equal(await waitForAlert(alerts), es['scripts.ai_prompt_empty']);
      assert.equal(h.backendCalls.length, before);

      await page.locator('#aiPrompt').fill('somar vendas por mês');
      await page.locator('#btnAiGerar').click();
      await page.locator('#aiPainel').waitFor({ state: 'hidden' });
      const sent = JSON.parse(h.backendCalls.slice(before).find((c) => c.url === generate).body);
      assert.deepEqual(Object.keys(sent).sort(), ['current_code', 'description', 'language', 'name', 'parameters', 'prompt', 'type']);
      assert.equal(sent.type, 'go_script');
      assert.equal(sent.language, 'python');
      assert.match(sent.current_code, /def main/);
      assert.equal(sent.parameters, null);
      const [userPrompt, list] = sent.prompt.split('\n\nFunções disponíveis no runtime:\n');
      assert.equal(userPrompt, 'somar vendas por mês');
      const blocks = list.split('\n\n');
      assert.equal(blocks.length, 9);
      assert.equal(blocks[0].split('\n')[0], `## ${es['apiref.cat_system_title']}`);
      assert.equal(blocks[0].split('\n')[1], `GetParam(name) -> any: ${es['apiref.fn_GetParam']}`);
      assert.equal(blocks[8].split('\n').length, 7, 'math: a title and six functions');
      assert.equal(list.split('\n').filter((l) => l.includes(' -> ')).length, 62);

      assert.equal(await editorValue(page), 'result = {"gerado": True}');
      assert.deepEqual(JSON.parse(await page.locator('#parametersJson').inputValue()), [{ name: 'mes', type: 'integer', required: true }]);
      assert.equal(await waitForAlert(alerts, 2), 'IA: Soma <por> mês');
      assert.equal(await page.locator('#btnAiGerar').textContent(), es['scripts.ai_generate']);
      assert.equal(await page.locator('#aiPrompt').inputValue(), '');

      // A refusal shows "Erro: " and the text; the panel stays open.
      reply = { status: 429, body: 'limite atingido' };
      await page.locator('#btnIaCodigo').click();
      await page.locator('#aiPrompt').fill('outra coisa');
      await page.locator('#btnAiGerar').click();
      assert.equal(await waitForAlert(alerts, 3), 'Erro: limite atingido');
      assert.equal(await page.locator('#aiPainel').isVisible(), true);
      assert.equal(await page.locator('#btnAiGerar').isDisabled(), false);
      assert.equal(await editorValue(page), 'result = {"gerado": True}');
      await page.locator('#btnAiCancelar').click();
      assert.equal(await page.locator('#aiPainel').isVisible(), false);
    } finally {
      delete h.backendRoutes[`POST ${generate}`];
      await ctx.close();
    }
  });

  test('without the reference script the AI gets the prompt alone', async () => {
    h.backendRoutes[`POST ${generate}`] = () => ({ body: {} });
    const { ctx, page } = await openPage();
    try {
      await page.route('**/templates/api_reference.js', (route) => route.fulfill({ status: 404, body: '' }));
      await page.reload();
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      await page.locator('#btnIaCodigo').click();
      await page.locator('#aiPrompt').fill('só isto');
      const before = h.backendCalls.length;
      await page.locator('#btnAiGerar').click();
      await page.locator('#aiPainel').waitFor({ state: 'hidden' });
      assert.equal(JSON.parse(h.backendCalls.slice(before).find((c) => c.url === generate).body).prompt, 'só isto');
    } finally {
      delete h.backendRoutes[`POST ${generate}`];
      await ctx.close();
    }
  });
});

describe('API reference window', () => {
  test('built once, opens on "system", shows a category with its functions in the page language', async () => {
    for (const code of ['pt-BR', 'de-DE']) {
      const texts = localeTexts(code);
      const { ctx, page, seen } = await openPage({ locale: code });
      try {
        await page.locator('#btnNovoScript').click();
        await page.locator('#btnVerApi').click();
        const modal = page.locator('#apiReferenceModal.active');
        await modal.waitFor();
        assert.equal(await page.locator('#apiRefTitle').textContent(), texts['apiref.modal_title']);
        const entries = await page.locator('.apiref-cat').evaluateAll((es) => es.map((e) => [e.getAttribute('data-category'),
          e.querySelector('.apiref-cat-nome').textContent, e.querySelector('.apiref-cat-num').textContent]));
        assert.deepEqual(entries.map((e) => e[0]), ['system', 'database', 'http', 'datetime', 'conversion', 'json', 'string', 'array', 'math']);
        assert.deepEqual(entries.map((e) => Number(e[2])), [4, 3, 2, 11, 4, 2, 15, 15, 6]);
        assert.equal(entries[6][1], texts['apiref.cat_string_title']);
        assert.equal(await page.locator('.apiref-cat.active').getAttribute('data-category'), 'system');
        assert.equal(await page.locator('.apiref-fn').count(), 4);
        assert.equal(await page.locator('.apiref-fn .apiref-nome').nth(1).textContent(), 'GetParam(name, default)');
        assert.equal(await page.locator('.apiref-fn .apiref-desc').nth(1).textContent(), texts['apiref.fn_GetParam_default']);

        await page.locator('.apiref-cat[data-category="array"]').click();
        assert.equal(await page.locator('.apiref-cat.active').count(), 1);
        assert.equal(await page.locator('.apiref-fn').count(), 15);
        assert.equal((await page.locator('.apiref-titulo').textContent()).trim(), `📋 ${texts['apiref.cat_array_title']}`);
        const filter = page.locator('.apiref-fn', { has: page.locator('.apiref-nome', { hasText: 'filter(arr, key, op, val)' }) });
        assert.equal(await filter.locator('.apiref-retorno').textContent(), '→ list');
        assert.equal(await filter.locator('.apiref-desc').textContent(), texts['apiref.fn_filter']);
        assert.match(await filter.locator('.apiref-ex').textContent(), /">"/);
        assert.equal(await filter.locator('.apiref-ex-rotulo').textContent(), texts['apiref.example_label']);
        // Every text of the window has a translation: no key shows through.
        for (const key of ['system', 'database', 'http', 'datetime', 'conversion', 'json', 'string', 'array', 'math']) {
          await page.evaluate((k) => showAPICategory(k), key);
          assert.doesNotMatch(await page.locator('#apiReferenceModal').innerText(), /apiref\./, key);
        }
        await page.evaluate(() => showAPICategory('nada'));  // an unknown key changes nothing
        assert.equal(await page.locator('.apiref-cat.active').getAttribute('data-category'), 'math');

        await page.locator('#apiRefClose').click();
        assert.equal(await page.locator('#apiReferenceModal').isVisible(), false);
        assert.equal(await page.locator('#scriptModal.active').count(), 1, 'the edit dialog stays open');
        await page.locator('#btnVerApi').click();
        assert.equal(await page.locator('.apiref-cat.active').getAttribute('data-category'), 'system');
        assert.equal(await page.locator('#apiReferenceModal').count(), 1);
        assert.equal(await page.locator('#apiRefStyles').count(), 1);
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('#apiReferenceModal').isVisible(), false);
        assert.equal(await page.locator('#scriptModal.active').count(), 1, 'Escape closes only the reference');
        assert.deepEqual(seen.problems, []);
      } finally {
        await ctx.close();
      }
    }
  });
});

test('every language: the page and its dialogs show no raw key and keep their literal texts', async () => {
  await addScript({ name: 'em_todas', category: 'A/B', parameters: [{ name: 'p', type: 'string' }] });
  for (const code of localeCodes) {
    const texts = localeTexts(code);
    const { ctx, page, seen } = await openPage({ locale: code });
    try {
      await card(page, 'em_todas').waitFor();
      assert.equal((await page.locator('h1').textContent()).trim(), texts['scripts.title']);
      assert.equal(await page.locator('#btnReloadTexto').textContent(), 'Reload');
      assert.equal(await page.locator('#btnReload').getAttribute('title'), 'Recarregar do Backend');
      await page.locator('#btnNovoScript').click();
      await page.locator('#codeEditorHost .CodeMirror').waitFor();
      for (const lang of ['go', 'javascript', 'python']) {
        await page.locator(`.lang-opcao[data-lang="${lang}"]`).click();
        const box = page.locator('.api-box:visible');
        assert.equal((await box.locator('h4').textContent()).trim(),
          `${texts['scripts.api_available']} (${{ go: 'Go', javascript: 'JavaScript', python: 'Python/Starlark' }[lang]})`);
      }
      const visible = await page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(visible, /\b(scripts|common|apiref)\.[a-z_]+/i, code);
      assert.equal(await page.locator('#scriptName').getAttribute('placeholder'), 'Ex: calculate_monthly_revenue');
      assert.equal(await page.locator('#scriptDescription').getAttribute('placeholder'), texts['scripts.description_placeholder']);
      await page.locator('#btnFecharScript').click();
      await card(page, 'em_todas').locator('[data-action="test"]').click();
      assert.equal(await page.locator('#testModalTitle').textContent(), texts['scripts.test_title']);
      assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /\b(scripts|common)\.[a-z_]+/i, code);
      assert.deepEqual(seen.problems, [], code);
    } finally {
      await ctx.close();
    }
  }
});

test('screenshots of the scripts page and its dialog', async () => {
  await addScript({ name: 'calcula_total', category: 'Vendas/Mensal', description: 'Soma as vendas do mês', language: 'go', code: 'return map[string]interface{}{"ok": true}, nil', cache_minutes: 5, is_public: true });
  await addScript({ name: 'consulta_estoque', category: 'Estoque', description: 'Saldo por produto', language: 'python', code: 'result = {}' });
  await addScript({ name: 'avisa_time', description: 'Manda um aviso', language: 'javascript', code: '({ ok: true })', active: false });
  const { ctx, page } = await openPage();
  try {
    const dir = outputDir();
    await page.evaluate(async () => { await document.fonts.ready; });
    await page.screenshot({ path: path.join(dir, 'scripts-list.png'), fullPage: true });
    await card(page, 'calcula_total').locator('[data-action="edit"]').click();
    await page.locator('#codeEditorHost .CodeMirror').waitFor();
    await page.screenshot({ path: path.join(dir, 'scripts-edit.png'), fullPage: true });
    await page.locator('#btnVerApi').click();
    await page.locator('.apiref-cat[data-category="datetime"]').click();
    await page.screenshot({ path: path.join(dir, 'scripts-apiref.png') });
    console.log(`screenshots: ${dir}/scripts-*.png`);
  } finally {
    await ctx.close();
  }
});
