// The API connectors page in a real browser: the grouped list, the editor (what it sends, what it
// shows back, what it refuses), secrets that never come back, the test dialog against a real HTTP
// API, register and delete, the AI helpers through the agent's pass-throughs, and texts from the
// API shown as text.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { localeTexts, startHarness, until, watchPage } from './harness.mjs';

const pt = localeTexts('pt-BR');
const MARKUP = '<img src=x onerror=alert(1)>';

// What the fake backend answers to the AI proxies and to the API the connectors call; each test
// sets what it needs.
const answers = {
  improve: { status: 200, body: { improved_description: 'Busca os pedidos de um cliente.' } },
  generate: { status: 200, body: { code: 'GET https://api.example.com/v1', explanation: '' } },
  item: (req) => ({ status: 200, body: { got: req.url, auth: req.headers.authorization || null } }),
  fullConfig: { status: 403, body: { error: 'forbidden' } },
};

let h;
let ctx;
let page;
let seen;
let dialogs;          // texts of alert and confirm dialogs, in order
let confirmAnswer;    // what the next confirm answers

before(async () => {
  h = await startHarness({
    backendRoutes: {
      'POST /api/connector/ai/improve-description': () => answers.improve,
      'POST /api/connector/ai/generate-code': () => answers.generate,
      'GET /items/7': (body, req) => answers.item(req),
      'POST /items/7': (body, req) => answers.item(req),
      // A deleted connector is reported to the backend; answered at once, a delete takes no retries.
      'DELETE /api/connector/functions/*': () => ({ status: 204, body: '' }),
      'GET /api/connector/full-config': () => answers.fullConfig,
    },
  });
  ctx = await h.signedInContext();
});
after(async () => { if (h) await h.stop(); });

beforeEach(async () => {
  // Each test starts from an empty list and a freshly loaded page.
  const list = await (await ctx.request.get('/api/config/api-connectors')).json();
  for (const c of list) {
    if (c.is_from_template) continue;
    const r = await ctx.request.delete(`/api/config/api-connectors/${c.id}`);
    assert.ok(r.ok(), `clean-up delete: ${r.status()}`);
  }
  if (page) await page.close();
  page = await ctx.newPage();
  seen = watchPage(page);
  dialogs = [];
  confirmAnswer = true;
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (d.type() === 'confirm' && !confirmAnswer) await d.dismiss(); else await d.accept();
  });
});

function connector(fields) {
  return {
    name: 'get_item', description: 'Reads one item', category: '', base_url: 'https://api.example.com', path: '/items/{item_id}',
    method: 'GET', timeout: 5, active: true, is_public: false, auth_type: 'none', auth_config: {}, headers: {},
    path_params: [], query_params: [], body_type: 'none', body_format: 'json', body_params: [], body_template: '',
    ...fields,
  };
}

async function create(fields) {
  const r = await ctx.request.post('/api/config/api-connectors', { data: connector(fields) });
  assert.equal(r.status(), 201, await r.text());
  return r.json();
}

async function stored(name) {
  const list = await (await ctx.request.get('/api/config/api-connectors')).json();
  return list.find((c) => c.name === name);
}

async function openPage() {
  await page.goto('/config/api-connectors');
  await page.waitForLoadState('networkidle');
}

async function nextDialog(count) {
  await until(() => dialogs.length >= count);
  assert.ok(dialogs.length >= count, `expected ${count} dialogs, saw ${JSON.stringify(dialogs)}`);
  return dialogs[count - 1];
}

// The body of the next request of `method` to a path that ends with `suffix`, sent while `act` runs.
async function sentBody(method, suffix, act) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === method && new URL(r.url()).pathname.endsWith(suffix)),
    act(),
  ]);
  return req.postDataJSON();
}

describe('list', () => {
  test('an empty list shows the empty state and hides the list', async () => {
    await openPage();
    assert.ok(await page.locator('#emptyState').isVisible());
    assert.equal(await page.locator('#emptyState h3').textContent(), pt['apiconnectors.empty_title']);
    assert.ok(await page.locator('#connectorsList').isHidden());
    assert.equal(await page.locator('h1').textContent(), pt['apiconnectors.title']);
    assert.equal(await page.locator('#linkImportar').getAttribute('href'), '/config/import-export#api');
    assert.deepEqual(seen.problems, []);
  });

  test('categories make groups and subgroups with counts; root items come last', async () => {
    await create({ name: 'root_one', category: '' });
    await create({ name: 'vendas_leste', category: 'Vendas/Norte/Leste' });
    await create({ name: 'estoque_a', category: 'Estoque' });
    await create({ name: 'pedidos_a', category: 'Estoque/Pedidos' });
    await create({ name: 'estoque_b', category: 'Estoque' });
    await openPage();

    const shape = await page.evaluate(() => [...document.getElementById('connectorsList').children].map((n) => {
      if (!n.classList.contains('ac-grupo')) return { root: [...n.querySelectorAll('.ac-nome')].map((e) => e.textContent) };
      const body = n.querySelector(':scope > .ac-grupo-corpo');
      return {
        group: n.querySelector(':scope > .ac-grupo-topo .ac-grupo-nome').textContent,
        count: n.querySelector(':scope > .ac-grupo-topo .contagem').textContent,
        own: [...body.querySelectorAll(':scope > .ac-itens .ac-nome')].map((e) => e.textContent),
        subgroups: [...body.querySelectorAll(':scope > .ac-subgrupo')].map((s) => ({
          name: s.querySelector('.ac-grupo-nome').textContent,
          count: s.querySelector('.contagem').textContent,
          items: [...s.querySelectorAll('.ac-nome')].map((e) => e.textContent),
        })),
      };
    }));
    assert.deepEqual(shape, [
      { group: 'Estoque', count: '3', own: ['estoque_a', 'estoque_b'], subgroups: [{ name: 'Pedidos', count: '1', items: ['pedidos_a'] }] },
      { group: 'Vendas', count: '1', own: [], subgroups: [{ name: 'Norte/Leste', count: '1', items: ['vendas_leste'] }] },
      { root: ['root_one'] },
    ]);
    assert.deepEqual(seen.problems, []);
  });

  test('a collapsed group stays collapsed when the list is loaded again, not after the page is', async () => {
    await create({ name: 'estoque_a', category: 'Estoque' });
    await create({ name: 'vendas_a', category: 'Vendas' });
    await openPage();
    const estoque = page.locator('.ac-grupo[data-category="Estoque"]');
    await estoque.locator('.ac-grupo-topo').first().click();
    assert.ok(await page.locator('.ac-card[data-id]', { hasText: 'estoque_a' }).isHidden());

    // Registering loads the list again; so does saving from the editor.
    await page.locator('.ac-card', { hasText: 'vendas_a' }).locator('.ac-registrar').click();
    assert.equal(await nextDialog(1), pt['apiconnectors.registered']);
    assert.ok(await page.locator('.ac-grupo[data-category="Estoque"]').evaluate((n) => n.classList.contains('ac-fechado')));
    await page.locator('.ac-card', { hasText: 'vendas_a' }).locator('.btn-edit').click();
    await page.locator('#btnSalvar').click();
    assert.equal(await nextDialog(2), pt['apiconnectors.saved_ok']);
    assert.ok(await page.locator('.ac-grupo[data-category="Estoque"]').evaluate((n) => n.classList.contains('ac-fechado')));
    assert.ok(await page.locator('.ac-card', { hasText: 'estoque_a' }).isHidden());

    // A new page load shows it again.
    await page.reload();
    await page.waitForLoadState('networkidle');
    assert.ok(await page.locator('.ac-card', { hasText: 'estoque_a' }).isVisible());
  });

  test('names, descriptions and categories holding markup are shown as text', async () => {
    await create({ name: MARKUP, description: `<b>desc</b>${MARKUP}`, category: `<i>cat/${MARKUP}` });
    await openPage();
    assert.equal(await page.locator('.ac-card .ac-nome').textContent(), MARKUP);
    assert.equal(await page.locator('.ac-card .ac-desc').textContent(), `<b>desc</b>${MARKUP}`);
    assert.equal(await page.locator('.ac-grupo > .ac-grupo-topo .ac-grupo-nome').first().textContent(), '<i>cat');
    assert.equal(await page.locator('.ac-subgrupo .ac-grupo-nome').textContent(), MARKUP);
    assert.equal(await page.locator('#conteudoPagina img, #conteudoPagina b, #conteudoPagina i').count(), 0);
    await page.locator('.btn-edit').click();
    assert.equal(await page.locator('#connName').inputValue(), MARKUP);
    assert.equal(await page.locator('#connCategory').inputValue(), `<i>cat/${MARKUP}`);
    assert.equal(await page.locator('#connectorModal img').count(), 0);
    assert.deepEqual(dialogs, []);
  });

  test('categories named like the members of every object ("constructor", "toString") are groups like any other', async () => {
    for (const category of ['constructor', 'toString', '__proto__/valueOf', 'hasOwnProperty']) {
      await create({ name: `c_${category.replace(/\W/g, '_')}`, category });
    }
    await openPage();
    assert.deepEqual(await page.locator('.ac-grupo:not(.ac-subgrupo) > .ac-grupo-topo .ac-grupo-nome').allTextContents(),
      ['__proto__', 'constructor', 'hasOwnProperty', 'toString']);
    assert.deepEqual(await page.locator('.ac-subgrupo .ac-grupo-nome').allTextContents(), ['valueOf']);
    assert.equal(await page.locator('.ac-card').count(), 4);
    // Every group starts open, and closes and opens again on its header.
    assert.equal(await page.locator('.ac-grupo.ac-fechado').count(), 0);
    const head = page.locator('.ac-grupo[data-category="constructor"] > .ac-grupo-topo');
    await head.click();
    assert.equal(await head.getAttribute('aria-expanded'), 'false');
    await head.click();
    assert.equal(await head.getAttribute('aria-expanded'), 'true');
    assert.deepEqual(seen.problems, []);
  });
});

describe('editor', () => {
  test('a new connector is sent with exactly the editor keys', async () => {
    await create({ name: 'other', category: 'Estoque' });
    await openPage();
    await page.locator('#btnNovo').click();
    assert.equal(await page.locator('#modalTitle').textContent(), pt['apiconnectors.modal_new_title']);
    // The defaults of a new connector.
    assert.equal(await page.locator('#connMethod').inputValue(), 'GET');
    assert.equal(await page.locator('#connTimeout').inputValue(), '30');
    assert.ok(await page.locator('#connActive').isChecked());
    assert.ok(!(await page.locator('#connPublic').isChecked()));
    assert.ok(await page.locator('#bodySection').isHidden());
    assert.deepEqual(await page.locator('#connCategory option').evaluateAll((o) => o.map((e) => e.textContent)),
      [pt['apiconnectors.no_category'], 'Estoque', '+ Nova categoria...']);

    await page.fill('#connName', 'create_order');
    await page.selectOption('#connCategory', { label: '+ Nova categoria...' });
    assert.ok(await page.locator('#connCategoryNew').isVisible());
    assert.equal(await page.locator('#btnCategoryToggle').textContent(), 'Existente');
    await page.fill('#connCategoryNew', '  Vendas/Pedidos  ');
    await page.fill('#connDescription', 'Creates an order');
    await page.fill('#connBaseUrl', 'https://api.example.com');
    await page.fill('#connPath', '/v1/customers/{customer_id}/orders');
    await page.selectOption('#connMethod', 'POST');
    await page.fill('#connTimeout', '45');
    await page.check('#connPublic');
    await page.selectOption('#authType', 'api_key');
    await page.fill('#authHeaderName', 'X-Key');
    await page.fill('#authApiKey', 'k-123');
    for (const [n, v] of [['X-Trace', 'a'], ['', 'dropped'], ['X-Trace', 'b'], ['X-Empty', '']]) {
      await page.click('#btnAddHeader');
      const row = page.locator('#headersList .ac-linha').last();
      await row.locator('.ac-h-nome').fill(n);
      await row.locator('.ac-h-valor').fill(v);
    }
    await page.click('#btnAddPathParam');
    let row = page.locator('#pathParamsList .ac-param').last();
    await row.locator('.ac-p-nome').fill('customer_id');
    await row.locator('.ac-p-tipo').selectOption('number');
    await row.locator('.ac-p-desc').fill('The customer');
    await row.locator('.ac-p-obrigatorio').check();
    await page.click('#btnAddQueryParam');
    row = page.locator('#queryParamsList .ac-param').last();
    await row.locator('.ac-p-nome').fill('dry_run');
    await row.locator('.ac-p-tipo').selectOption('boolean');
    await row.locator('.ac-p-padrao').fill('false');
    // Body: the form-data rows are not sent when raw is the chosen body.
    assert.ok(await page.locator('#bodySection').isVisible());
    await page.click('[data-body-type="form-data"]');
    await page.click('#btnAddFormDataParam');
    await page.locator('#formDataParamsList .ac-p-nome').fill('ignored_field');
    await page.click('[data-body-type="raw"]');
    await page.selectOption('#bodyFormat', 'xml');
    await page.fill('#bodyTemplate', '<order><qty>{{.qty}}</qty></order>');
    await page.click('#btnAddRawParam');
    row = page.locator('#rawParamsList .ac-param').last();
    await row.locator('.ac-p-nome').fill('qty');
    await row.locator('.ac-p-tipo').selectOption('number');
    await page.click('#btnAddRawParam');  // a row left without a name in a list that is not checked: dropped

    // An empty row of the chosen body's list must be named or removed first.
    await page.click('#btnSalvar');
    assert.equal(await nextDialog(1), pt['apiconnectors.param_name_missing']);
    await page.locator('#rawParamsList .ac-param').last().locator('.ac-remover').click();

    const body = await sentBody('POST', '/api/config/api-connectors', () => page.click('#btnSalvar'));
    assert.deepEqual(body, {
      name: 'create_order', description: 'Creates an order', category: 'Vendas/Pedidos',
      base_url: 'https://api.example.com', path: '/v1/customers/{customer_id}/orders', method: 'POST', timeout: 45,
      active: true, is_public: true, auth_type: 'api_key', auth_config: { header_name: 'X-Key', api_key: 'k-123' },
      headers: { 'X-Trace': 'b' },
      path_params: [{ name: 'customer_id', type: 'number', description: 'The customer', required: true, default_value: '' }],
      query_params: [{ name: 'dry_run', type: 'boolean', description: 'dry_run', required: false, default_value: 'false' }],
      body_type: 'raw', body_format: 'xml',
      body_params: [{ name: 'qty', type: 'number', description: '', required: false, default_value: '' }],
      body_template: '<order><qty>{{.qty}}</qty></order>',
    });
    assert.equal(await nextDialog(2), pt['apiconnectors.saved_ok']);
    assert.ok(await page.locator('#connectorModal').isHidden());
    await page.locator('.ac-grupo[data-category="Vendas"]').waitFor();
    assert.equal(await page.locator('.ac-subgrupo .ac-grupo-nome').textContent(), 'Pedidos');
    assert.deepEqual(seen.problems, []);
  });

  test('what the browser refuses before sending', async () => {
    await openPage();
    const cases = [
      { name: 'no name', fill: { connName: '' }, want: `${pt['apiconnectors.invalid_field']} ${pt['apiconnectors.connector_name']}` },
      { name: 'blank description', fill: { connDescription: '   ' }, want: `${pt['apiconnectors.invalid_field']} ${pt['common.description']}` },
      { name: 'no base URL', fill: { connBaseUrl: '' }, want: `${pt['apiconnectors.invalid_field']} ${pt['apiconnectors.base_url']}` },
      { name: 'no path', fill: { connPath: '' }, want: `${pt['apiconnectors.invalid_field']} ${pt['apiconnectors.path']}` },
      ...['0', '301', '', '2.5', '-3'].map((v) => ({ name: `time-out ${v}`, fill: { connTimeout: v },
        want: `${pt['apiconnectors.invalid_field']} ${pt['apiconnectors.timeout']}` })),
      { name: 'path row without name', row: 'path', want: pt['apiconnectors.param_name_missing'] },
      { name: 'query row without name', row: 'query', want: pt['apiconnectors.param_name_missing'] },
    ];
    let posts = 0;
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/config/api-connectors')) posts++; });
    for (const [i, c] of cases.entries()) {
      await page.click('#btnNovo');
      const good = { connName: 'ok_name', connDescription: 'd', connBaseUrl: 'https://api.example.com', connPath: '/x', connTimeout: '30' };
      for (const [id, v] of Object.entries({ ...good, ...c.fill })) await page.fill(`#${id}`, v);
      if (c.row === 'path') await page.click('#btnAddPathParam');
      if (c.row === 'query') await page.click('#btnAddQueryParam');
      await page.click('#btnSalvar');
      assert.equal(await nextDialog(i + 1), c.want, c.name);
      assert.ok(await page.locator('#connectorModal').isVisible(), c.name);
      await page.click('#btnCancelarEditor');
    }
    assert.equal(posts, 0);
  });

  test('editing shows no secret back, keeps the stored one when left empty, and keeps unknown types empty', async () => {
    await create({
      name: 'basic_item', base_url: backendOrigin(), path: '/items/{item_id}', auth_type: 'basic',
      auth_config: { username: 'ana', password: 's3cret' }, headers: { 'X-A': '1' },
      path_params: [{ name: 'item_id', type: 'boolean', description: 'Item', required: true, default_value: 'x' }],
      query_params: [{ name: 'limit', type: 'integer', description: 'Limit rows', required: false, default_value: '10' }],
      body_type: 'form-data', body_params: [{ name: 'f', type: 'string', description: 'f', required: false, default_value: 'v' }],
    });
    await openPage();
    assert.ok(!(await page.content()).includes('s3cret'));
    await page.locator('.btn-edit').click();
    assert.equal(await page.locator('#modalTitle').textContent(), pt['apiconnectors.modal_edit_title']);
    assert.equal(await page.locator('#authType').inputValue(), 'basic');
    assert.equal(await page.locator('#authUsername').inputValue(), 'ana');
    assert.equal(await page.locator('#authPassword').inputValue(), '');
    assert.equal(await page.locator('#authPassword').getAttribute('type'), 'password');
    assert.equal(await page.locator('#pathParamsList .ac-p-tipo').inputValue(), '');
    assert.equal(await page.locator('#queryParamsList .ac-p-tipo').inputValue(), '');
    // The GET method hides the body, which keeps its type and rows.
    assert.ok(await page.locator('#bodySection').isHidden());

    const body = await sentBody('PUT', '/api/config/api-connectors/' + (await stored('basic_item')).id, () => page.click('#btnSalvar'));
    assert.deepEqual(body.auth_config, { username: 'ana', password: '' });
    assert.deepEqual(body.path_params, [{ name: 'item_id', type: '', description: 'Item', required: true, default_value: '' }]);
    assert.deepEqual(body.query_params, [{ name: 'limit', type: '', description: 'limit', required: false, default_value: '10' }]);
    assert.equal(body.body_type, 'form-data');
    assert.deepEqual(body.body_params, [{ name: 'f', type: 'string', description: 'f', required: false, default_value: 'v' }]);
    assert.equal(body.body_template, '');
    assert.deepEqual(body.headers, { 'X-A': '1' });
    assert.equal(await nextDialog(1), pt['apiconnectors.saved_ok']);

    // The stored password still goes out with the call.
    const r = await ctx.request.post(`/api/config/api-connectors/${(await stored('basic_item')).id}/test`, { data: { item_id: '7' } });
    const res = await r.json();
    assert.equal(res.success, true, JSON.stringify(res));
    assert.equal(res.data.body.auth, 'Basic ' + Buffer.from('ana:s3cret').toString('base64'));
  });

  test('a failed save shows the reply as text', async () => {
    await create({ name: 'victim' });
    await openPage();
    const id = (await stored('victim')).id;
    await ctx.request.delete(`/api/config/api-connectors/${id}`);  // gone under the open page
    await page.locator('.btn-edit').click();
    await page.click('#btnSalvar');
    assert.equal(await nextDialog(1), `${pt['apiconnectors.save_err']} Connector não encontrado`);
    assert.ok(await page.locator('#connectorModal').isVisible());
  });
});

// The backend calls that one of this file's routes answered, in order.
function routedCalls() {
  return h.backendCalls.filter((c) => c.routed);
}

function backendOrigin() {
  // The fake backend is also the outside API the connectors call.
  return h.backendOrigin;
}

describe('test dialog', () => {
  test('one input per parameter; booleans go as true or false, numbers as text; the answer as indented JSON', async () => {
    await create({
      name: 'post_item', method: 'POST', base_url: backendOrigin(), path: '/items/{item_id}',
      path_params: [{ name: 'item_id', type: 'number', description: 'Item number', required: true, default_value: '' }],
      query_params: [{ name: 'verbose', type: 'boolean', description: 'verbose', required: false, default_value: 'true' }],
      body_type: 'raw', body_template: '{"note": "{{.note}}"}',
      body_params: [{ name: 'note', type: 'string', description: '', required: false, default_value: 'hi' }],
    });
    await openPage();
    await page.locator('.btn-test').click();
    assert.equal(await page.locator('#testTitle').textContent(), pt['apiconnectors.test_title']);
    const inputs = await page.locator('#testParams .ac-teste-param').evaluateAll((gs) => gs.map((g) => {
      const i = g.querySelector('input');
      return { label: g.querySelector('label').textContent, type: i.type, value: i.type === 'checkbox' ? i.checked : i.value, ph: i.placeholder };
    }));
    assert.deepEqual(inputs, [
      { label: 'item_id (number) *', type: 'number', value: '', ph: 'Item number' },
      { label: 'verbose (boolean)', type: 'checkbox', value: true, ph: '' },
      { label: 'note (string)', type: 'text', value: 'hi', ph: 'note' },
    ]);
    await page.fill('#testArg0', '7');
    await page.uncheck('#testArg1');
    const body = await sentBody('POST', '/test', () => page.click('#btnRunTest'));
    assert.deepEqual(body, { item_id: '7', verbose: false, note: 'hi' });
    await page.locator('#testOutput:not([hidden])').waitFor();
    assert.equal(await page.locator('#testStatus').textContent(), pt['apiconnectors.exec_ok']);
    const shown = await page.locator('#testOutput').textContent();
    const data = JSON.parse(shown);
    assert.equal(shown, JSON.stringify(data, null, 2));
    assert.equal(data.status_code, 200);
    assert.deepEqual(data.body, { auth: null, got: '/items/7?verbose=false' });
    assert.equal(JSON.parse(routedCalls().at(-1).body).note, 'hi');
  });

  test('a connector without parameters says so; a failure is shown as text', async () => {
    // An authentication type the agent does not know fails the call with the type in the error.
    await create({ name: 'fixed', base_url: backendOrigin(), path: '/items/7', auth_type: `<b>odd</b>${MARKUP}` });
    await openPage();
    await page.locator('.btn-test').click();
    assert.equal(await page.locator('#testParams').textContent(), pt['apiconnectors.test_no_params']);
    const body = await sentBody('POST', '/test', () => page.click('#btnRunTest'));
    assert.deepEqual(body, {});
    await page.locator('#testStatus.alert-error').waitFor();
    const text = await page.locator('#testStatus').textContent();
    assert.ok(text.startsWith(pt['apiconnectors.exec_err'] + ' '), text);
    assert.ok(text.includes(`<b>odd</b>${MARKUP}`), text);
    assert.equal(await page.locator('#testModal b, #testModal img, #conteudoPagina b, #conteudoPagina img').count(), 0);
    assert.ok(await page.locator('#testOutput').isHidden());
  });
});

describe('register and delete', () => {
  test('register sends the listed connector unchanged', async () => {
    await create({ name: 'reg_me', base_url: backendOrigin(), path: '/items/7', auth_type: 'bearer', auth_config: { token: 'tk-9' } });
    await openPage();
    const listed = await stored('reg_me');
    const body = await sentBody('PUT', `/api/config/api-connectors/${listed.id}`, () => page.locator('.ac-registrar').click());
    assert.deepEqual(body, listed);
    assert.equal(await nextDialog(1), pt['apiconnectors.registered']);
    assert.equal(listed.auth_config.token, '');
    // The token stays stored although the listed object carries it empty.
    const r = await ctx.request.post(`/api/config/api-connectors/${listed.id}/test`, { data: {} });
    assert.equal((await r.json()).data.body.auth, 'Bearer tk-9');
  });

  test('delete asks first; refused, nothing is sent; confirmed, the card goes', async () => {
    await create({ name: 'del_me' });
    await openPage();
    let deletes = 0;
    page.on('request', (r) => { if (r.method() === 'DELETE') deletes++; });
    confirmAnswer = false;
    await page.locator('.btn-delete').click();
    assert.equal(await nextDialog(1), pt['apiconnectors.delete_confirm']);
    assert.equal(deletes, 0);
    confirmAnswer = true;
    await page.locator('.btn-delete').click();
    assert.equal(await nextDialog(3), pt['apiconnectors.deleted']);
    assert.equal(deletes, 1);
    assert.ok(await page.locator('#emptyState').isVisible());
    assert.equal(await stored('del_me'), undefined);
  });

  test('a failed register or delete shows the reply text', async () => {
    await create({ name: 'gone_soon' });
    await openPage();
    const id = (await stored('gone_soon')).id;
    await ctx.request.delete(`/api/config/api-connectors/${id}`);
    await page.locator('.ac-registrar').click();
    assert.equal(await nextDialog(1), `${pt['apiconnectors.register_err']} Connector não encontrado`);
    // The agent deletes an unknown ID without complaint: a refusal is staged in the browser.
    await page.route('**/api/config/api-connectors/*', (route) => (route.request().method() === 'DELETE'
      ? route.fulfill({ status: 500, contentType: 'text/plain', body: `<b>locked</b>${MARKUP}\n` }) : route.continue()));
    await page.locator('.btn-delete').click();
    assert.equal(await nextDialog(3), `${pt['apiconnectors.delete_err']} <b>locked</b>${MARKUP}`);
    assert.ok(await page.locator('.ac-card', { hasText: 'gone_soon' }).isVisible());
  });

  test('reload: a refusal shows the reply message and the button comes back', async () => {
    await openPage();
    await page.click('#btnReload');
    const msg = await nextDialog(1);
    assert.ok(msg.startsWith(pt['apiconnectors.reload_err_prefix'] + ' '), msg);
    assert.ok(msg.length > pt['apiconnectors.reload_err_prefix'].length + 1, msg);
    assert.equal(await page.locator('#btnReloadTexto').textContent(), 'Reload');
    assert.ok(await page.locator('#btnReload').isEnabled());
  });
});

describe('AI helpers', () => {
  test('improve the description: what is sent, the suggestion box, accept and discard', async () => {
    await openPage();
    await page.click('#btnNovo');
    await page.fill('#connName', 'list_orders');
    await page.fill('#connDescription', 'orders');
    await page.fill('#connPath', '/v1/orders');
    const calls = routedCalls().length;
    await page.click('#btnImproveDesc');
    await page.locator('#descSuggestion:not([hidden])').waitFor();
    const sent = JSON.parse(routedCalls()[calls].body);
    assert.deepEqual(sent, { description: 'orders', code: 'Method: GET\nPath: /v1/orders', parameters: null, type: 'api_connector', name: 'list_orders' });
    assert.equal(await page.locator('#descSuggestionText').inputValue(), 'Busca os pedidos de um cliente.');
    await page.fill('#descSuggestionText', 'Edited suggestion');
    await page.click('#btnSuggestionAccept');
    assert.equal(await page.locator('#connDescription').inputValue(), 'Edited suggestion');
    assert.ok(await page.locator('#descSuggestion').isHidden());

    // Parameters go along when there are any (raw body rows only).
    await page.click('#btnAddQueryParam');
    await page.locator('#queryParamsList .ac-p-nome').fill('page');
    await page.click('#btnImproveDesc');
    await page.locator('#descSuggestion:not([hidden])').waitFor();
    assert.deepEqual(JSON.parse(routedCalls()[calls + 1].body).parameters,
      { query_params: [{ name: 'page', type: 'string', description: 'page', required: false, default_value: '' }] });
    await page.click('#btnSuggestionDiscard');
    assert.equal(await page.locator('#connDescription').inputValue(), 'Edited suggestion');

    answers.improve = { status: 502, body: `<b>busy</b>`, type: 'text/plain' };
    await page.click('#btnImproveDesc');
    assert.equal(await nextDialog(1), `${pt['apiconnectors.improve_desc_err']} <b>busy</b>`);
    answers.improve = { status: 503, body: '', type: 'text/plain' };
    await page.click('#btnImproveDesc');
    assert.equal(await nextDialog(2), `${pt['apiconnectors.improve_desc_err']} Erro 503`);
    assert.ok(await page.locator('#btnImproveDesc').isEnabled());
  });

  const generated = [
    { name: 'post and an absolute URL with a query', code: 'post https://api.example.com:8443/v2/orders/{id}?status=open',
      want: { method: 'POST', base: 'https://api.example.com:8443', path: '/v2/orders/{id}?status=open', body: true } },
    { name: 'a method and no valid URL', code: 'GET api.example.com v1 users',
      want: { method: 'GET', base: 'api.example.com', path: 'v1/users', body: false } },
    { name: 'only a method', code: '  patch  ', want: { method: 'PATCH', base: 'keep', path: '/keep', body: true } },
  ];
  for (const g of generated) {
    test(`generate a configuration: ${g.name}`, async () => {
      answers.generate = { status: 200, body: { code: g.code, explanation: g.name === generated[0].name ? `Feito ${MARKUP}` : '' } };
      await openPage();
      await page.click('#btnNovo');
      await page.fill('#connBaseUrl', 'keep');
      await page.fill('#connPath', '/keep');
      await page.click('#btnAiConfig');
      await page.click('#btnAiGenerate');
      assert.equal(await nextDialog(1), pt['apiconnectors.ai_prompt_empty']);
      await page.fill('#aiPrompt', 'orders of a customer');
      const calls = routedCalls().length;
      await page.click('#btnAiGenerate');
      await page.locator('#aiConfigPanel').waitFor({ state: 'hidden' });
      assert.deepEqual(JSON.parse(routedCalls()[calls].body), { prompt: 'orders of a customer', current_code: 'GET keep /keep',
        parameters: null, type: 'api_connector', name: '', description: '' });
      assert.equal(await page.locator('#connMethod').inputValue(), g.want.method);
      assert.equal(await page.locator('#connBaseUrl').inputValue(), g.want.base);
      assert.equal(await page.locator('#connPath').inputValue(), g.want.path);
      assert.equal(await page.locator('#bodySection').isVisible(), g.want.body);
      if (g === generated[0]) assert.equal(await page.locator('#aiExplanation').textContent(), `IA: Feito ${MARKUP}`);
      else assert.ok(await page.locator('#aiExplanation').isHidden());
      assert.equal(await page.locator('#aiPrompt').inputValue(), '');
      assert.equal(await page.locator('#connectorModal img').count(), 0);
    });
  }

  test('generate a configuration: a refusal shows the reply text', async () => {
    answers.generate = { status: 500, body: 'no credits', type: 'text/plain' };
    await openPage();
    await page.click('#btnNovo');
    await page.click('#btnAiConfig');
    await page.fill('#aiPrompt', 'x');
    await page.click('#btnAiGenerate');
    assert.equal(await nextDialog(1), `${pt['apiconnectors.reload_err_prefix']} no credits`);
    assert.equal(await page.locator('#btnAiGenerate').textContent(), pt['apiconnectors.ai_generate']);
    assert.ok(await page.locator('#aiConfigPanel').isVisible());
  });
});

describe('languages', () => {
  test('texts built by the script follow the locale', async () => {
    const en = localeTexts('en-US');
    await ctx.addCookies([{ name: 'locale', value: 'en-US', url: h.origin }]);
    try {
      await create({ name: 'lang_item' });
      await openPage();
      assert.equal(await page.locator('.btn-test').textContent(), en['common.test']);
      assert.equal(await page.locator('.ac-selo-estado').textContent(), en['apiconnectors.active_masc']);
      await page.click('#btnNovo');
      assert.equal(await page.locator('#connCategory option').first().textContent(), en['apiconnectors.no_category']);
    } finally {
      await ctx.addCookies([{ name: 'locale', value: 'pt-BR', url: h.origin }]);
    }
  });
});

// Last: template items cannot be deleted, and a reload replaces the whole configuration, so
// neither may come before other tests.
describe('template items and a successful reload', () => {
  test('cards show their details; template items offer only the test', async () => {
    await create({ name: 'from_template', is_from_template: true, is_public: true, method: 'POST', body_type: 'raw',
      auth_type: 'bearer', auth_config: { token: 'tok-1' }, timeout: 12, base_url: 'https://api.example.com', path: '/v1/x' });
    await create({ name: 'own_item', active: false });
    await openPage();
    const tpl = page.locator('.ac-card', { hasText: 'from_template' });
    assert.deepEqual(await tpl.locator('.ac-acoes button').evaluateAll((bs) => bs.map((b) => b.className)), ['btn-test']);
    assert.equal(await tpl.locator('.ac-selo-template').textContent(), 'Template');
    assert.equal(await tpl.locator('.ac-selo-mcp').textContent(), 'MCP');
    assert.equal(await tpl.locator('.ac-selo-estado').textContent(), pt['apiconnectors.active_masc']);
    assert.deepEqual(await tpl.locator('.ac-info').evaluate((n) => [...n.children].map((e) => e.textContent)),
      ['Método:', 'POST', 'URL:', 'https://api.example.com/v1/x', 'Body Type:', 'raw', 'Auth:', 'bearer', 'Timeout:', '12s']);
    assert.ok(!(await page.content()).includes('tok-1'), 'a token reached the page');

    const own = page.locator('.ac-card', { hasText: 'own_item' });
    assert.equal(await own.locator('.ac-acoes button').count(), 4);
    assert.equal(await own.locator('.ac-selo-estado').textContent(), pt['apiconnectors.inactive_masc']);
    assert.deepEqual(await own.locator('.ac-info .valor').evaluateAll((n) => n.map((e) => e.textContent).slice(1)), ['none', 'none', '5s']);
  });

  // Last of all: a successful reload replaces the whole configuration.
  test('reload: the backend\'s configuration replaces the list, without its secrets', async () => {
    await create({ name: 'local_only' });
    answers.fullConfig = { status: 200, body: { datasources: [], functions: [], scripts: [], dictionaries: [], templates: [], roles: [],
      api_connectors: [{ id: 'bk-1', name: 'from_backend', description: 'd', category: 'Nuvem', base_url: 'https://api.example.com',
        auth_type: 'bearer', auth_config: { token: 'bk-secret' }, headers: {}, active: true,
        config_data: { method: 'PUT', path: '/v1/x', timeout: 9, body_type: 'raw' } }] } };
    await openPage();
    await page.click('#btnReload');
    assert.equal(await nextDialog(1), pt['apiconnectors.reload_ok']);
    assert.deepEqual(await page.locator('.ac-nome').allTextContents(), ['from_backend']);
    assert.equal(await page.locator('.ac-grupo-nome').textContent(), 'Nuvem');
    assert.equal(await page.locator('#btnReloadTexto').textContent(), 'Reload');
    assert.ok(!(await page.content()).includes('bk-secret'));
    await page.locator('.btn-edit').click();
    assert.equal(await page.locator('#authToken').inputValue(), '');
  });
});
