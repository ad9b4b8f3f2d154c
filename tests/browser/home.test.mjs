// The home page: counts, the identity cards, the connection card with its 30-second health poll,
// and the connector-token panels (entry, change, activation against the fake backend).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { connectorTokenIdentity, localeTexts, startHarness, validConnectorToken, watchPage } from './harness.mjs';

const pt = localeTexts('pt-BR');

let h;
before(async () => { h = await startHarness(); });
after(async () => { if (h) await h.stop(); });

// Runs `fn` with a fresh page of a signed-in context; the context is closed afterwards.
async function withPage(fn, setup) {
  const ctx = await h.signedInContext();
  try {
    const page = await ctx.newPage();
    if (setup) await setup(page, ctx);
    const seen = watchPage(page);
    await fn(page, seen, ctx);
  } finally {
    await ctx.close();
  }
}

const text = async (page, sel) => (await page.locator(sel).textContent()).trim();
const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

// A route handler that answers only when release() is called.
function heldRoute(body) {
  let release;
  const released = new Promise((r) => { release = r; });
  return {
    release: () => release(),
    handler: async (route) => { await released; await route.fulfill(json(body)); },
  };
}

describe('home page of an agent signed in without a connector token', () => {
  test('shows the counts, the identity, the off-line state and the setup panel', async () => {
    await withPage(async (page, seen) => {
      await page.goto('/config');
      // An empty configuration counts 0, not the dash.
      for (const id of ['contagemDatasources', 'contagemFunctions', 'contagemScripts', 'contagemApi', 'contagemDictionaries']) {
        await page.waitForFunction((i) => document.getElementById(i).textContent === '0', id);
      }
      await page.locator('#cardStatus.estado--offline').waitFor();
      assert.equal(await text(page, '#statusConexao'), pt['confighome.status_offline']);

      // The group's name from the sign-in is shown literally, its ID below it; the connector has
      // no name yet, so its ID is the main line.
      await page.waitForFunction(() => document.getElementById('grupoSub').textContent !== '');
      assert.equal(await text(page, '#grupoNome'), 'Equipe <Financeiro> & "Vendas"');
      assert.equal(await text(page, '#grupoSub'), 'grp-7f3a');
      const health = await (await page.request.get('/health')).json();
      assert.equal(await text(page, '#conectorNome'), health.connector_id || 'N/A');
      assert.equal(await text(page, '#conectorSub'), '');

      const status = await (await page.request.get('/api/status')).json();
      assert.equal(await text(page, '#versaoChip'), `v${status.version} (${status.build_date || 'dev'})`);

      await page.locator('#tokenSecao').waitFor();
      assert.equal(await page.locator('#tokenSetup').isVisible(), true);
      assert.equal(await page.locator('#tokenAtivo').isVisible(), false);
      assert.equal(await page.locator('#tokenInput').getAttribute('placeholder'), 'bc_xxxxxxxxxxxxxxxx...');
      // The information cards carry their icons at 19 px.
      const sizes = await page.locator('.info-card .info-icone svg.ico').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
      assert.deepEqual(sizes, [19, 19, 19]);
      assert.deepEqual(seen.problems, []);
    });
  });

  test('the token section stays hidden until the status call answers, and stays hidden when it fails', async () => {
    const held = heldRoute({});
    await withPage(async (page) => {
      await page.goto('/config');
      await page.waitForFunction(() => document.getElementById('contagemDatasources').textContent === '0');
      assert.equal(await page.locator('#tokenSecao').isVisible(), false);
      held.release();
    }, (page) => page.route('**/api/status', held.handler));
    await withPage(async (page) => {
      await page.goto('/config');
      await page.locator('#cardStatus.estado--offline').waitFor();
      await page.waitForFunction(() => document.getElementById('contagemDatasources').textContent === '0');
      assert.equal(await page.locator('#tokenSecao').isVisible(), false);
      assert.equal(await text(page, '#versaoChip'), '—');
    }, (page) => page.route('**/api/status', (route) => route.fulfill({ status: 500, body: 'boom' })));
  });

  test('with the backend link up but no connector token the setup panel is shown', async () => {
    await withPage(async (page) => {
      await page.goto('/config');
      await page.locator('#tokenSetup').waitFor();
      assert.equal(await page.locator('#tokenAtivo').isVisible(), false);
    }, (page) => page.route('**/api/status', (route) => route.fulfill(json({
      connector_id: 'c-1', configured: true, connected: true, group_id: 'g-1', group_name: 'G', connector_name: '',
      token: 'jwt_***', has_connector_token: false, version: '1.2.3', build_date: '' }))));
  });

  test('a summary that fails leaves the dashes', async () => {
    await withPage(async (page) => {
      await page.goto('/config');
      await page.locator('#tokenSecao').waitFor();
      await page.locator('#cardStatus.estado--offline').waitFor();
      for (const id of ['#contagemDatasources', '#contagemFunctions', '#contagemScripts', '#contagemApi', '#contagemDictionaries']) {
        assert.equal(await text(page, id), '—', id);
      }
    }, (page) => page.route('**/api/config/summary', (route) => route.fulfill({ status: 500, body: 'no' })));
  });
});

describe('identity fill', () => {
  // Names come from /api/status, IDs from /health, in either order; each answer fills with what
  // is known when it arrives.
  const statusBody = { connector_id: 'x', configured: true, connected: false, group_id: 'x', group_name: 'Grupo <i>Sul</i>',
    connector_name: 'Conector <b>Loja</b>', token: '', has_connector_token: false, version: '9.9.9', build_date: '2026-01-02' };
  const healthBody = { status: 'ok', connector_id: 'c0ffee00-0000-4000-8000-000000000001', group_id: 'g0ffee00-0000-4000-8000-000000000002',
    connected: false, backend_connected: false, functions: 4 };
  const cases = [
    { name: 'status first', first: 'status',
      between: { conectorNome: 'Conector <b>Loja</b>', conectorSub: '', grupoNome: 'Grupo <i>Sul</i>', grupoSub: '' } },
    { name: 'health first', first: 'health',
      between: { conectorNome: healthBody.connector_id, conectorSub: '', grupoNome: healthBody.group_id, grupoSub: '' } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const status = heldRoute(statusBody);
      const health = heldRoute(healthBody);
      await withPage(async (page) => {
        await page.goto('/config');
        const [one, two] = c.first === 'status' ? [status, health] : [health, status];
        one.release();
        const key = Object.keys(c.between)[0];
        await page.waitForFunction(([k, v]) => document.getElementById(k).textContent === v, [key, c.between[key]]);
        for (const [id, want] of Object.entries(c.between)) assert.equal(await text(page, `#${id}`), want, `${id} before the second answer`);
        // An ID standing in for a name is set as a machine value.
        const idLine = () => page.locator('#conectorNome').evaluate((e) => e.classList.contains('info-nome--id'));
        assert.equal(await idLine(), c.first === 'health');
        two.release();
        await page.waitForFunction(() => document.getElementById('conectorSub').textContent !== '');
        assert.equal(await text(page, '#conectorNome'), 'Conector <b>Loja</b>');
        assert.equal(await text(page, '#conectorSub'), healthBody.connector_id);
        assert.equal(await text(page, '#grupoNome'), 'Grupo <i>Sul</i>');
        assert.equal(await text(page, '#grupoSub'), healthBody.group_id);
        assert.equal(await page.locator('.info-card b, .info-card i').count(), 0);
        assert.equal(await idLine(), false);
        assert.equal(await text(page, '#versaoChip'), 'v9.9.9 (2026-01-02)');
      }, async (page) => {
        await page.route('**/api/status', status.handler);
        await page.route('**/health', health.handler);
      });
    });
  }

  test('no names and no IDs show N/A', async () => {
    await withPage(async (page) => {
      await page.goto('/config');
      await page.locator('#tokenSecao').waitFor();
      await page.locator('#cardStatus.estado--offline').waitFor();
      assert.equal(await text(page, '#conectorNome'), 'N/A');
      assert.equal(await text(page, '#grupoNome'), 'N/A');
      assert.equal(await text(page, '#conectorSub'), '');
    }, async (page) => {
      await page.route('**/api/status', (route) => route.fulfill(json({ ...statusBody, connector_name: '', group_name: '' })));
      await page.route('**/health', (route) => route.fulfill(json({ ...healthBody, connector_id: '', group_id: '' })));
    });
  });
});

test('the health poll runs every 30 seconds and shows online, error and offline', async () => {
  // Each poll takes the next answer of this list; the page's clock is moved by hand.
  const answers = [
    json({ status: 'ok', connector_id: 'c-1', group_id: 'g-1', connected: true, backend_connected: true, functions: 1 }),
    { status: 502, body: 'bad gateway' },
    json({ status: 'ok', connector_id: 'c-1', group_id: 'g-1', connected: false, backend_connected: false, functions: 1 }),
    'abort',
  ];
  let polls = 0;
  await withPage(async (page) => {
    await page.goto('/config');
    const card = page.locator('#cardStatus');
    // The connector has no name (its ID is the main line); the group has one (its ID below it).
    // A failed poll puts the load error into both sub-lines.
    const expectState = async (cls, key, failed) => {
      await page.locator(`#cardStatus.${cls}`).waitFor();
      assert.equal(await text(page, '#statusConexao'), pt[key]);
      assert.equal(await text(page, '#conectorSub'), failed ? pt['confighome.load_error'] : '');
      assert.equal(await text(page, '#grupoSub'), failed ? pt['confighome.load_error'] : 'g-1');
    };
    await expectState('estado--online', 'confighome.status_online', false);
    assert.equal(await card.evaluate((e) => getComputedStyle(e.querySelector('.info-icone')).animationName), 'pulsar');
    assert.equal(polls, 1);

    await page.clock.runFor(29000);
    assert.equal(polls, 1, 'no poll before 30 s');
    await page.clock.runFor(1000);
    await expectState('estado--erro', 'confighome.status_error_short', true);
    assert.equal(await card.evaluate((e) => e.classList.contains('estado--online')), false);

    await page.clock.runFor(30000);
    await expectState('estado--offline', 'confighome.status_offline', false);
    await page.clock.runFor(30000);
    await expectState('estado--erro', 'confighome.status_error_short', true);
    assert.equal(polls, 4);
  }, async (page) => {
    // The page's clock stands still unless the test moves it.
    const t0 = new Date('2026-03-01T12:00:00Z').getTime();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
    await page.route('**/health', (route) => {
      const a = answers[Math.min(polls, answers.length - 1)];
      polls += 1;
      return a === 'abort' ? route.abort() : route.fulfill(a);
    });
  });
});

test('reduced motion stops the pulse of the online card', async () => {
  await withPage(async (page) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.goto('/config');
    await page.locator('#cardStatus.estado--online').waitFor();
    assert.equal(await page.locator('#cardStatus .info-icone').evaluate((e) => getComputedStyle(e).animationName), 'none');
  }, (page) => page.route('**/health', (route) => route.fulfill(json({ status: 'ok', connector_id: 'c', group_id: 'g',
    connected: true, backend_connected: true, functions: 0 }))));
});

describe('token entry', () => {
  // Checks made before anything is sent: no request leaves the page.
  const refusedLocally = [
    { name: 'empty', value: '', key: 'confighome.token_empty_error' },
    { name: 'only blanks', value: '   ', key: 'confighome.token_empty_error' },
    { name: 'another prefix', value: 'xx_abcdef', key: 'confighome.token_invalid_error' },
    { name: 'prefix in capitals', value: 'BC_abcdef', key: 'confighome.token_invalid_error' },
    { name: 'a session token', value: 'eyJhbGciOiJIUzI1NiJ9.e30.x', key: 'confighome.token_invalid_error' },
  ];
  for (const c of refusedLocally) {
    test(`refused without a call: ${c.name}`, async () => {
      await withPage(async (page) => {
        let calls = 0;
        await page.route('**/api/activate-token', (route) => { calls += 1; return route.abort(); });
        await page.goto('/config');
        await page.locator('#tokenSetup').waitFor();
        await page.fill('#tokenInput', c.value);
        await page.click('#tokenAtivar');
        await page.locator('#tokenErro').waitFor();
        assert.equal(await text(page, '#tokenErro'), pt[c.key]);
        assert.equal(calls, 0);
        assert.equal(await page.locator('#tokenAtivar').isEnabled(), true);
      });
    });
  }

  test('a token the backend refuses shows the agent\'s error and restores the button; blanks are not sent', async () => {
    await withPage(async (page) => {
      await page.goto('/config');
      await page.locator('#tokenSetup').waitFor();
      await page.fill('#tokenInput', '  bc_not_known_here  ');
      // Hold the answer to see the button while the token is checked.
      let release;
      const released = new Promise((r) => { release = r; });
      await page.route('**/api/activate-token', async (route) => { await released; await route.continue(); });
      const [req] = await Promise.all([page.waitForRequest('**/api/activate-token'), page.click('#tokenAtivar')]);
      assert.deepEqual(JSON.parse(req.postData()), { connector_token: 'bc_not_known_here' });
      assert.equal(await page.locator('#tokenAtivar').isDisabled(), true);
      assert.equal(await text(page, '#tokenAtivar'), pt['confighome.validating']);
      assert.equal(await page.locator('#tokenErro').isVisible(), false);
      release();
      await page.locator('#tokenErro').waitFor();
      assert.match(await text(page, '#tokenErro'), /^Token inválido: .*token not recognised/);
      assert.equal(await page.locator('#tokenAtivar').isEnabled(), true);
      assert.equal(await text(page, '#tokenAtivar'), pt['confighome.token_activate']);
    });
  });

  const failures = [
    { name: 'an answer without an error text', route: (r) => r.fulfill(json({ success: false })), want: () => pt['confighome.token_activate_error'] },
    { name: 'an answer that is not JSON', route: (r) => r.fulfill({ status: 503, body: 'busy' }), want: () => pt['confighome.token_activate_error'] },
    { name: 'a network failure', route: (r) => r.abort('connectionrefused'), want: () => new RegExp(`^${pt['confighome.conn_error_prefix']} \\S`) },
  ];
  for (const c of failures) {
    test(`activation fails: ${c.name}`, async () => {
      await withPage(async (page) => {
        await page.route('**/api/activate-token', c.route);
        await page.goto('/config');
        await page.locator('#tokenSetup').waitFor();
        await page.fill('#tokenInput', 'bc_whatever');
        await page.click('#tokenAtivar');
        await page.locator('#tokenErro').waitFor();
        const want = c.want();
        if (want instanceof RegExp) assert.match(await text(page, '#tokenErro'), want);
        else assert.equal(await text(page, '#tokenErro'), want);
        assert.equal(await page.locator('#tokenAtivar').isEnabled(), true);
        assert.equal(await text(page, '#tokenAtivar'), pt['confighome.token_activate']);
      });
    });
  }

  test('the active panel: masked token and the change form (with a stand-in status)', async () => {
    await withPage(async (page) => {
      await page.goto('/config');
      await page.locator('#tokenAtivo').waitFor();
      assert.equal(await page.locator('#tokenSetup').isVisible(), false);
      assert.equal(await text(page, '#tokenMascara'), 'bc_***...');
      assert.equal(await page.locator('#tokenTrocaForm').isVisible(), false);

      await page.click('#tokenTrocar');
      assert.equal(await page.locator('#novoTokenInput').getAttribute('placeholder'), 'bc_novo_token...');
      await page.click('#novoTokenAtivar');
      assert.equal(await text(page, '#novoTokenErro'), pt['confighome.new_token_empty_error']);
      await page.fill('#novoTokenInput', 'nope');
      await page.click('#novoTokenAtivar');
      assert.equal(await text(page, '#novoTokenErro'), pt['confighome.token_invalid_error']);

      // Cancelling hides the form and forgets the input and the error.
      await page.click('#novoTokenCancelar');
      assert.equal(await page.locator('#tokenTrocaForm').isVisible(), false);
      await page.click('#tokenTrocar');
      assert.equal(await page.inputValue('#novoTokenInput'), '');
      assert.equal(await page.locator('#novoTokenErro').isVisible(), false);
    }, (page) => page.route('**/api/status', (route) => route.fulfill(json({
      connector_id: 'c', configured: true, connected: false, group_id: 'g', group_name: 'G', connector_name: 'C',
      token: 'bc_***', has_connector_token: true, version: '1', build_date: '' }))));
  });
});

// Last: it gives the agent of this file a connector token.
test('activating a valid token reloads the page into the active panel with the agent\'s masked token', async () => {
  await withPage(async (page, seen) => {
    await page.goto('/config');
    await page.locator('#tokenSetup').waitFor();
    const placeholder = await page.locator('#tokenInput').getAttribute('placeholder');
    await page.fill('#tokenInput', `\t${validConnectorToken} `);
    await Promise.all([page.waitForNavigation(), page.click('#tokenAtivar')]);

    await page.locator('#tokenAtivo').waitFor();
    const status = await (await page.request.get('/api/status')).json();
    assert.equal(status.has_connector_token, true);
    // The agent masks the token with the prefix that the page checks.
    assert.equal(status.token, 'bc_***');
    assert.ok(placeholder.startsWith(status.token.slice(0, 3)));
    assert.equal(await text(page, '#tokenMascara'), `${status.token.slice(0, 8)}...`);
    assert.equal(await page.locator('#tokenSetup').isVisible(), false);

    // The token's identity reaches the cards.
    await page.waitForFunction(() => document.getElementById('grupoSub').textContent !== '');
    assert.equal(await text(page, '#conectorNome'), connectorTokenIdentity.connector_name);
    assert.equal(await text(page, '#grupoNome'), connectorTokenIdentity.group_name);
    assert.equal(await text(page, '#grupoSub'), connectorTokenIdentity.group_id);

    // Replacing it with a token the backend refuses keeps the active token and shows why.
    await page.click('#tokenTrocar');
    await page.fill('#novoTokenInput', 'bc_refused_token');
    await page.click('#novoTokenAtivar');
    await page.locator('#novoTokenErro').waitFor();
    assert.match(await text(page, '#novoTokenErro'), /^Token inválido: /);
    assert.equal((await (await page.request.get('/api/status')).json()).has_connector_token, true);
    // The browser logs the refusal's status itself; nothing else went wrong.
    assert.deepEqual(seen.problems.filter((p) => !p.includes('status of 401')), []);
  });
});
