// The data sources page: cards and empty state, the form with its rules per kind, new / edit /
// save / test / delete against the agent, the failures of each call, and a real connection test
// against the private PostgreSQL of scripts/test-services.sh.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { localeTexts, servicesRequired, startHarness, testService, watchPage } from './harness.mjs';

const pt = localeTexts('pt-BR');

let h;
let api;  // a signed-in request context for setting up and checking the agent's list
before(async () => {
  h = await startHarness();
  api = (await h.signedInContext()).request;
});
after(async () => { if (h) await h.stop(); });

async function listed() {
  const r = await api.get('/api/config/datasources');
  assert.equal(r.status(), 200);
  return r.json();
}
async function create(ds) {
  const r = await api.post('/api/config/datasources', { data: ds });
  assert.equal(r.status(), 201, await r.text());
  return r.json();
}
async function removeAll() {
  for (const ds of await listed()) await api.delete(`/api/config/datasources/${encodeURIComponent(ds.id)}`);
}
afterEach(removeAll);

async function openPage(setup) {
  const ctx = await h.signedInContext();
  const page = await ctx.newPage();
  const seen = watchPage(page);
  if (setup) await setup(page);
  await page.goto('/config/datasources');
  await page.locator('#carregando').waitFor({ state: 'hidden' });
  return { ctx, page, seen };
}
async function withPage(fn, setup) {
  const { ctx, page, seen } = await openPage(setup);
  try {
    await fn(page, seen);
  } finally {
    await ctx.close();
  }
}

const text = async (loc) => (await loc.textContent()).trim();
const card = (page, name) => page.locator('.datasource-card', { has: page.getByRole('heading', { name, exact: true }) });

// Empties the page's message line, so that the next message read is the next action's.
const clearAlerts = (page) => page.evaluate(() => { document.getElementById('avisoPagina').textContent = ''; });

// Saves the open form and returns the body the page sent.
async function save(page) {
  await clearAlerts(page);
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/api/config/datasources') && ['POST', 'PUT'].includes(r.method())),
    page.click('#btnSalvar'),
  ]);
  return { method: req.method(), url: req.url(), body: JSON.parse(req.postData()) };
}
async function pageAlert(page) {
  const a = page.locator('#avisoPagina [data-tipo]');
  await a.waitFor();
  return { tipo: await a.getAttribute('data-tipo'), text: await text(a.locator('.aviso-texto')) };
}

const base = { host: 'db.example.internal', database: 'erp', username: 'app', password: 'pw', ssl: false, active: true };

describe('listing', () => {
  test('an empty configuration shows the empty state', async () => {
    await withPage(async (page, seen) => {
      assert.equal(await page.locator('#estadoVazio').isVisible(), true);
      assert.equal(await text(page.locator('#estadoVazio h3')), pt['datasources.empty_title']);
      assert.equal(await page.locator('#estadoVazio svg.ico').evaluate((e) => e.getBoundingClientRect().width), 44);
      assert.equal(await page.locator('.datasource-card').count(), 0);
      assert.equal(await page.locator('#listaDatasources').isVisible(), false);
      assert.deepEqual(seen.problems, []);
    });
  });

  test('cards show each data source as text, with kind, address, badges and buttons', async () => {
    const hostile = '<img src=x onerror="window.__xss=1">';
    await create({ ...base, name: hostile, type: 'postgres', host: '<b>h</b>', port: 5432, database: '<i>db</i>', read_only: true });
    await create({ ...base, name: 'inativo', type: 'mssql', port: 1433, active: false });
    await withPage(async (page, seen) => {
      const cards = page.locator('.datasource-card');
      assert.equal(await cards.count(), 2);
      assert.equal(await page.locator('#estadoVazio').isVisible(), false);

      const first = cards.nth(0);
      assert.equal(await text(first.locator('h3')), hostile);
      assert.equal(await text(first.locator('.datasource-type')), 'PostgreSQL');
      assert.equal(await text(first.locator('.ds-endereco')), '<b>h</b>:5432');
      assert.equal(await text(first.locator('.ds-banco')), '<i>db</i>');
      assert.equal(await text(first.locator('.datasource-status')), pt['common.active']);
      assert.equal(await first.locator('.datasource-status').evaluate((e) => e.classList.contains('status-active')), true);
      assert.equal(await text(first.locator('.ds-leitura')), pt['datasources.read_only']);
      assert.equal(await page.locator('#listaDatasources img, #listaDatasources b, #listaDatasources i').count(), 0);
      assert.equal(await page.evaluate(() => window.__xss), undefined);

      // A kind outside the form's list shows in capitals; an inactive one says so; no read-only badge.
      const second = cards.nth(1);
      assert.equal(await text(second.locator('.datasource-type')), 'MSSQL');
      assert.equal(await text(second.locator('.datasource-status')), pt['common.inactive']);
      assert.equal(await second.locator('.ds-leitura').count(), 0);

      // Buttons: test and edit with their words, delete as an icon with a tooltip.
      assert.equal(await text(first.locator('.btn-test')), pt['common.test']);
      assert.equal(await text(first.locator('.btn-edit')), pt['common.edit']);
      assert.equal(await first.locator('.btn-delete').getAttribute('title'), pt['common.delete']);
      assert.equal(await text(first.locator('.btn-delete')), '');

      // Icons drawn from the icon set, at their sizes.
      const size = (loc) => loc.evaluate((e) => e.getBoundingClientRect().width);
      assert.equal(await size(first.locator('.card-icone svg.ico')), 19);
      assert.equal(await size(first.locator('.ds-endereco svg.ico')), 14);
      assert.equal(await size(first.locator('.btn-delete svg.ico')), 14);
      assert.equal(await size(first.locator('.datasource-status svg.ico')), 12);
      assert.equal(await size(first.locator('.ds-leitura svg.ico')), 12);
      assert.deepEqual(seen.problems, []);
    });
  });

  test('a list that cannot be read is written to the console only', async () => {
    await withPage(async (page, seen) => {
      assert.equal(await page.locator('.datasource-card').count(), 0);
      assert.ok(seen.problems.some((p) => p.includes('datasources list')), seen.problems.join('\n'));
    }, (page) => page.route('**/api/config/datasources', (route) => route.fulfill({ status: 500, body: 'boom' })));
  });
});

describe('form rules by kind', () => {
  test('new form: defaults, ports, schema, Databricks and Firebird fields', async () => {
    await withPage(async (page) => {
      await page.click('#btnNovo');
      assert.equal(await page.locator('#datasourceModal').evaluate((e) => e.classList.contains('active')), true);
      assert.equal(await text(page.locator('#modalTitulo')), pt['datasources.new']);
      assert.equal(await page.isChecked('#active'), true);
      assert.equal(await page.isChecked('#read_only'), false);
      assert.equal(await page.inputValue('#port'), '');
      for (const g of ['#schemaGrupo', '#httpPathGrupo', '#firebirdGrupo']) assert.equal(await page.locator(g).isVisible(), false, g);

      const steps = [
        // [kind, port typed before (null: leave), expected port]
        ['postgres', null, '5432'],
        ['mysql', null, '3306'],
        ['clickhouse', null, '9000'],
        ['', null, '9000'],            // the empty option changes nothing
        ['mysql', '6000', '6000'],     // a port typed by the user stays
        ['firebird', '', '3050'],      // an emptied port gets the default
        ['databricks', null, '443'],
        ['dremio', null, '9047'],
      ];
      for (const [kind, typed, want] of steps) {
        if (typed !== null) await page.fill('#port', typed);
        await page.selectOption('#type', kind);
        assert.equal(await page.inputValue('#port'), want, `port after ${kind}`);
      }

      await page.selectOption('#type', 'postgres');
      assert.equal(await page.locator('#schemaGrupo').isVisible(), true);
      assert.equal(await page.inputValue('#schema'), 'public');
      assert.equal(await page.getAttribute('#database', 'placeholder'), pt['datasources.db_placeholder']);

      await page.selectOption('#type', 'databricks');
      assert.equal(await page.locator('#schemaGrupo').isVisible(), false);
      assert.equal(await page.locator('#httpPathGrupo').isVisible(), true);
      assert.equal(await page.locator('#httpPath').evaluate((e) => e.required), true);
      assert.equal(await page.locator('#username').evaluate((e) => e.required), false);
      assert.equal(await page.getAttribute('#username', 'placeholder'), '(deixar vazio)');
      assert.equal(await text(page.locator('#passwordLabel')), 'Personal Access Token (PAT) *');
      assert.equal(await page.getAttribute('#database', 'placeholder'), 'catalog.schema (ex: hive_metastore.default)');

      await page.selectOption('#type', 'firebird');
      assert.equal(await page.locator('#httpPathGrupo').isVisible(), false);
      assert.equal(await page.locator('#httpPath').evaluate((e) => e.required), false);
      assert.equal(await page.locator('#username').evaluate((e) => e.required), true);
      assert.equal(await page.getAttribute('#username', 'placeholder'), 'root');
      assert.equal(await text(page.locator('#passwordLabel')), `${pt['datasources.password']} *`);
      assert.equal(await page.locator('#firebirdGrupo').isVisible(), true);
      assert.equal(await page.getAttribute('#database', 'placeholder'), pt['datasources.fb_db_placeholder']);
      assert.equal(await page.inputValue('#fbCharset'), 'WIN1252');
      assert.equal(await page.inputValue('#fbAuth'), '');
      assert.equal(await page.isChecked('#fbWireCrypt'), true);

      // Cancel closes; the next new form starts clean again.
      await page.fill('#name', 'rascunho');
      await page.click('#btnCancelar');
      assert.equal(await page.locator('#datasourceModal').isVisible(), false);
      await page.click('#btnNovo');
      assert.equal(await page.inputValue('#name'), '');
      assert.equal(await page.inputValue('#type'), '');
      assert.equal(await page.locator('#firebirdGrupo').isVisible(), false);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#datasourceModal').isVisible(), false);
    });
  });

  // What the save sends for each kind: the "extra" settings exactly.
  const saves = [
    { name: 'PostgreSQL with the public schema sends no extra', kind: 'postgres', fill: async () => {}, extra: undefined },
    { name: 'PostgreSQL with another schema', kind: 'postgres', fill: async (p) => p.fill('#schema', 'vendas'), extra: { schema: 'vendas' } },
    { name: 'PostgreSQL with the schema emptied', kind: 'postgres', fill: async (p) => p.fill('#schema', ''), extra: undefined },
    { name: 'Firebird with the defaults', kind: 'firebird', fill: async () => {}, extra: { charset: 'WIN1252' } },
    { name: 'Firebird with every setting changed', kind: 'firebird',
      fill: async (p) => { await p.selectOption('#fbCharset', 'UTF8'); await p.selectOption('#fbAuth', 'legacy'); await p.uncheck('#fbWireCrypt'); },
      extra: { charset: 'UTF8', auth: 'legacy', wire_crypt: 'false' } },
    { name: 'Databricks with an HTTP path and no user', kind: 'databricks',
      fill: async (p) => { await p.fill('#username', ''); await p.fill('#httpPath', '/sql/1.0/warehouses/abc'); },
      extra: { http_path: '/sql/1.0/warehouses/abc' }, username: '' },
    { name: 'MySQL', kind: 'mysql', fill: async (p) => { await p.check('#ssl'); await p.check('#read_only'); await p.uncheck('#active'); },
      extra: undefined, flags: { ssl: true, read_only: true, active: false } },
  ];
  for (const c of saves) {
    test(`save: ${c.name}`, async () => {
      await withPage(async (page) => {
        await page.click('#btnNovo');
        await page.fill('#name', `  ${c.kind} novo `);
        await page.selectOption('#type', c.kind);
        await page.fill('#host', 'db.local');
        await page.fill('#database', 'erp');
        await page.fill('#username', 'app');
        await page.fill('#password', 's3cr3t');
        await c.fill(page);
        const sent = await save(page);
        assert.equal(sent.method, 'POST');
        const defaults = { postgres: 5432, firebird: 3050, databricks: 443, mysql: 3306 };
        assert.deepEqual(sent.body, {
          name: `${c.kind} novo`, type: c.kind, host: 'db.local', port: defaults[c.kind], database: 'erp',
          username: c.username ?? 'app', password: 's3cr3t', ssl: false, active: true, read_only: false,
          ...(c.flags || {}), ...(c.extra ? { extra: c.extra } : {}),
        });
        // The modal closes, the list is loaded again and the page says so.
        assert.deepEqual(await pageAlert(page), { tipo: 'ok', text: pt['datasources.saved_ok'] });
        assert.equal(await page.locator('#datasourceModal').isVisible(), false);
        await card(page, `${c.kind} novo`).waitFor();
        const stored = (await listed()).find((d) => d.name === `${c.kind} novo`);
        assert.deepEqual(stored.extra, c.extra);
        assert.equal(stored.password, '');
      });
    });
  }

  test('the browser checks required fields before anything is sent', async () => {
    await withPage(async (page) => {
      let posts = 0;
      page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/config/datasources')) posts += 1; });
      await page.click('#btnNovo');
      await page.fill('#name', '   ');
      await page.selectOption('#type', 'mysql');
      await page.fill('#host', 'h');
      await page.fill('#database', 'd');
      await page.fill('#username', 'u');
      await page.click('#btnSalvar');                       // a blank name and no password
      assert.equal(await page.locator('#name').evaluate((e) => e.validity.valid), false);
      await page.fill('#name', 'ok');
      await page.click('#btnSalvar');
      assert.equal(await page.locator('#password').evaluate((e) => e.validity.valid), false);
      await page.fill('#password', 'p');
      await page.fill('#port', '70000');
      await page.click('#btnSalvar');
      assert.equal(await page.locator('#port').evaluate((e) => e.validity.valid), false);
      assert.equal(posts, 0);
      assert.equal(await page.locator('#datasourceModal').isVisible(), true);
    });
  });
});

describe('edit', () => {
  test('fills the form from the record by kind, keeps the stored port and no password', async () => {
    await create({ ...base, name: 'dremio', type: 'dremio', port: 443 });
    await create({ ...base, name: 'pg', type: 'postgres', port: 5433, extra: { schema: 'contabil' } });
    await create({ ...base, name: 'pg-sem-schema', type: 'postgres', port: 5432 });
    await create({ ...base, name: 'fb', type: 'firebird', port: 3050, read_only: true, ssl: true,
      extra: { charset: 'ISO8859_1', auth: 'legacy', wire_crypt: 'false' } });
    await create({ ...base, name: 'fb-win1250', type: 'firebird', port: 3050, extra: { charset: 'WIN1250', auth: 'srp' } });
    await create({ ...base, name: 'dbx', type: 'databricks', port: 443, username: '', extra: { http_path: '/sql/1.0/warehouses/w1' } });
    await withPage(async (page) => {
      const open = async (name) => {
        await card(page, name).locator('.btn-edit').click();
        assert.equal(await text(page.locator('#modalTitulo')), pt['datasources.edit']);
        assert.equal(await page.inputValue('#password'), '');
        assert.equal(await page.locator('#password').evaluate((e) => e.required), false);
        assert.equal(await page.locator('#passwordDica').isVisible(), true);
      };
      const close = () => page.click('#btnCancelar');

      await open('dremio');
      assert.equal(await page.inputValue('#type'), 'dremio');
      assert.equal(await page.inputValue('#port'), '443');
      assert.equal(await page.inputValue('#host'), base.host);
      assert.equal(await page.inputValue('#username'), 'app');
      await close();

      await open('pg');
      assert.equal(await page.inputValue('#schema'), 'contabil');
      assert.equal(await page.inputValue('#port'), '5433');
      await close();
      await open('pg-sem-schema');
      assert.equal(await page.inputValue('#schema'), 'public');
      await close();

      await open('fb');
      assert.equal(await page.locator('#firebirdGrupo').isVisible(), true);
      assert.equal(await page.inputValue('#fbCharset'), 'ISO8859_1');
      assert.equal(await page.inputValue('#fbAuth'), 'legacy');
      assert.equal(await page.isChecked('#fbWireCrypt'), false);
      assert.equal(await page.isChecked('#read_only'), true);
      assert.equal(await page.isChecked('#ssl'), true);
      await close();

      await open('dbx');
      assert.equal(await page.inputValue('#httpPath'), '/sql/1.0/warehouses/w1');
      assert.equal(await text(page.locator('#passwordLabel')), 'Personal Access Token (PAT)');
      await close();

      // A new form after an edit is a new form again.
      await page.click('#btnNovo');
      assert.equal(await page.locator('#password').evaluate((e) => e.required), true);
      assert.equal(await page.locator('#passwordDica').isVisible(), false);
      assert.equal(await page.inputValue('#fbCharset'), 'WIN1252');
      await page.click('#btnCancelar');

      // Values the form does not offer are kept as they are stored.
      await open('fb-win1250');
      assert.equal(await page.inputValue('#fbCharset'), 'WIN1250');
      assert.equal(await page.inputValue('#fbAuth'), 'srp');
      const sent = await save(page);
      assert.deepEqual(sent.body.extra, { charset: 'WIN1250', auth: 'srp' });
      await pageAlert(page);
    });
  });

  test('saving an edit sends PUT with an empty password, keeps settings the form does not show and a kind it does not offer', async () => {
    const ch = await create({ ...base, name: 'ch', type: 'clickhouse', port: 9000, extra: { max_memory_usage: '1000000', compress: 'false' } });
    const odd = await create({ ...base, name: 'odd', type: 'mssql', port: 1433 });
    await withPage(async (page) => {
      await card(page, 'ch').locator('.btn-edit').click();
      await page.fill('#name', 'ch renomeado');
      const sent = await save(page);
      assert.equal(sent.method, 'PUT');
      assert.ok(sent.url.endsWith(`/api/config/datasources/${ch.id}`));
      assert.equal(sent.body.password, '');
      assert.deepEqual(sent.body.extra, { max_memory_usage: '1000000', compress: 'false' });
      await card(page, 'ch renomeado').waitFor();

      await card(page, 'odd').locator('.btn-edit').click();
      assert.equal(await page.inputValue('#type'), 'mssql');
      const sent2 = await save(page);
      assert.equal(sent2.body.type, 'mssql');
      await pageAlert(page);
    });
    const after = await listed();
    assert.equal(after.find((d) => d.id === ch.id).name, 'ch renomeado');
    assert.equal(after.find((d) => d.id === odd.id).type, 'mssql');
  });
});

describe('failures', () => {
  test('a save the agent refuses keeps the modal open and shows its reason', async () => {
    const gone = await create({ ...base, name: 'some', type: 'mysql', port: 3306 });
    await withPage(async (page) => {
      await card(page, 'some').locator('.btn-edit').click();
      // Deleted behind the page's back: the agent answers 404.
      await api.delete(`/api/config/datasources/${gone.id}`);
      await save(page);
      const err = page.locator('#avisoModal [data-tipo="erro"] .aviso-texto');
      await err.waitFor();
      assert.equal(await text(err), `${pt['datasources.save_err']} DataSource não encontrado`);
      assert.equal(await page.locator('#datasourceModal').isVisible(), true);
      assert.equal(await page.locator('#btnSalvar').isEnabled(), true);
    });
  });

  const calls = [
    { name: 'save', route: '**/api/config/datasources', method: 'POST', key: 'datasources.save_err', where: '#avisoModal',
      act: async (page) => {
        await page.click('#btnNovo');
        await page.fill('#name', 'n'); await page.selectOption('#type', 'mysql'); await page.fill('#host', 'h');
        await page.fill('#database', 'd'); await page.fill('#username', 'u'); await page.fill('#password', 'p');
        await page.click('#btnSalvar');
      } },
    { name: 'test', route: '**/test', method: 'POST', key: 'datasources.test_err', where: '#avisoPagina',
      act: (page) => page.locator('.datasource-card .btn-test').click() },
    { name: 'delete', route: '**/api/config/datasources/*', method: 'DELETE', key: 'datasources.delete_err', where: '#avisoPagina',
      act: async (page) => {
        page.once('dialog', (d) => d.accept());
        await page.locator('.datasource-card .btn-delete').click();
      } },
  ];
  for (const c of calls) {
    test(`a network failure of ${c.name} is reported`, async () => {
      await create({ ...base, name: 'alvo', type: 'mysql', port: 3306 });
      await withPage(async (page) => {
        await page.route(c.route, (route) => (route.request().method() === c.method ? route.abort('connectionrefused') : route.continue()));
        await c.act(page);
        const err = page.locator(`${c.where} [data-tipo="erro"] .aviso-texto`);
        await err.waitFor();
        assert.match(await text(err), new RegExp(`^${pt[c.key]} \\S`));
      });
      assert.equal((await listed()).length, 1);
    });
  }

  test('deleting asks first; no sends nothing', async () => {
    await create({ ...base, name: 'fica', type: 'mysql', port: 3306 });
    await withPage(async (page) => {
      let deletes = 0;
      page.on('request', (r) => { if (r.method() === 'DELETE') deletes += 1; });
      let asked = '';
      page.once('dialog', (d) => { asked = d.message(); return d.dismiss(); });
      await page.locator('.btn-delete').click();
      assert.ok(asked.startsWith(pt['datasources.delete_confirm']), asked);
      assert.ok(asked.includes('fica'));
      assert.equal(deletes, 0);
      assert.equal(await page.locator('.datasource-card').count(), 1);
    });
  });

  // Connection tests that fail in the agent: the server's answer is success false and a reason.
  const badConnections = [
    { name: 'a PostgreSQL server that is down', ds: { type: 'postgres', host: '127.0.0.1', port: 1, database: 'x' } },
    { name: 'a MySQL server that is down', ds: { type: 'mysql', host: '127.0.0.1', port: 1, database: 'x' } },
    { name: 'an Oracle data source, which has no driver', ds: { type: 'oracle', host: '127.0.0.1', port: 1521, database: 'x' } },
  ];
  for (const c of badConnections) {
    test(`testing ${c.name} shows the driver's error`, async () => {
      await create({ ...base, name: 'ruim', ...c.ds });
      await withPage(async (page) => {
        const button = page.locator('.datasource-card .btn-test');
        const [res] = await Promise.all([page.waitForResponse('**/test'), button.click()]);
        const answer = await res.json();
        assert.equal(answer.success, false);
        assert.deepEqual(await pageAlert(page), { tipo: 'erro', text: `${pt['datasources.conn_err']} ${answer.error}` });
        assert.ok(answer.error.length > 0);
        assert.equal(await button.isEnabled(), true);
      });
    });
  }
});

test('texts drawn by the script follow the locale cookie', async () => {
  const de = localeTexts('de-DE');
  await create({ ...base, name: 'sprache', type: 'mysql', port: 3306, read_only: true });
  const ctx = await h.signedInContext();
  try {
    await ctx.addCookies([{ name: 'locale', value: 'de-DE', url: h.origin }]);
    const page = await ctx.newPage();
    await page.goto('/config/datasources');
    const c = card(page, 'sprache');
    await c.waitFor();
    assert.equal(await text(c.locator('.datasource-status')), de['common.active']);
    assert.equal(await text(c.locator('.ds-leitura')), de['datasources.read_only']);
    assert.equal(await text(c.locator('.btn-test')), de['common.test']);
    await c.locator('.btn-edit').click();
    assert.equal(await text(page.locator('#modalTitulo')), de['datasources.edit']);
    assert.equal(await text(page.locator('#passwordLabel')), de['datasources.password']);
    await page.click('#btnCancelar');
    await page.click('#btnNovo');
    assert.equal(await text(page.locator('#modalTitulo')), de['datasources.new']);
    await page.selectOption('#type', 'firebird');
    assert.equal(await page.getAttribute('#database', 'placeholder'), de['datasources.fb_db_placeholder']);
    assert.equal(await text(page.locator('#passwordLabel')), `${de['datasources.password']} *`);
  } finally {
    await ctx.close();
  }
});

describe('a real PostgreSQL', () => {
  const pg = testService('PG_TEST_DSN');
  const skip = !pg && !servicesRequired ? 'no PostgreSQL test service (scripts/test-services.sh)' : false;

  test('create, test, edit without the password, break the password, delete', { skip }, async () => {
    assert.ok(pg, 'PG_TEST_DSN is required');
    await withPage(async (page, seen) => {
      await page.click('#btnNovo');
      await page.fill('#name', 'PG de teste');
      await page.selectOption('#type', 'postgres');
      assert.equal(await page.inputValue('#port'), '5432');
      await page.fill('#host', pg.host);
      await page.fill('#port', String(pg.port));
      await page.fill('#database', pg.dbname);
      await page.fill('#username', pg.user);
      await page.fill('#password', pg.password);
      const sent = await save(page);
      assert.equal(sent.body.port, pg.port);
      assert.equal(sent.body.extra, undefined);
      await pageAlert(page);

      const c = card(page, 'PG de teste');
      assert.equal(await text(c.locator('.ds-endereco')), `${pg.host}:${pg.port}`);
      const testOnce = async () => {
        await clearAlerts(page);
        const [res] = await Promise.all([page.waitForResponse('**/test'), c.locator('.btn-test').click()]);
        return { answer: await res.json(), alert: await pageAlert(page) };
      };
      let r = await testOnce();
      assert.deepEqual(r.alert, { tipo: 'ok', text: pt['datasources.conn_ok'] });

      // An edit with the password left empty keeps the stored one: the connection still works.
      await c.locator('.btn-edit').click();
      await page.check('#read_only');
      const edit = await save(page);
      assert.equal(edit.body.password, '');
      await c.locator('.ds-leitura').waitFor();
      r = await testOnce();
      assert.deepEqual(r.alert, { tipo: 'ok', text: pt['datasources.conn_ok'] });

      // A new, wrong password replaces it.
      await c.locator('.btn-edit').click();
      await page.fill('#password', 'not-the-password');
      await save(page);
      await pageAlert(page);
      r = await testOnce();
      assert.equal(r.answer.success, false);
      assert.equal(r.alert.tipo, 'erro');
      assert.equal(r.alert.text, `${pt['datasources.conn_err']} ${r.answer.error}`);
      assert.match(r.answer.error, /password|senha|autentica/i);

      await clearAlerts(page);
      page.once('dialog', (d) => d.accept());
      await c.locator('.btn-delete').click();
      assert.deepEqual(await pageAlert(page), { tipo: 'ok', text: pt['datasources.deleted'] });
      await page.locator('#estadoVazio').waitFor();
      assert.deepEqual(await listed(), []);
      assert.deepEqual(seen.problems, []);
    });
  });
});

// Last: it ends every console session of the agent.
test('a session that ends while the page is open makes a save fail instead of passing for success', async () => {
  await create({ ...base, name: 'sessao', type: 'mysql', port: 3306 });
  await withPage(async (page) => {
    await card(page, 'sessao').locator('.btn-edit').click();
    const other = await h.signedInContext();
    await other.request.get('/api/logout', { maxRedirects: 0 });
    await other.close();
    await save(page);
    const err = page.locator('#avisoModal [data-tipo="erro"] .aviso-texto');
    await err.waitFor();
    assert.equal(await text(err), `${pt['datasources.save_err']} HTTP 302`);
    assert.equal(await page.locator('#datasourceModal').isVisible(), true);
  });
  api = (await h.signedInContext()).request;
});
