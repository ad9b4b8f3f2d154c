// The console in a real browser: every page in every language with its fonts and icons and no
// request leaving the agent, the language switch, the session guard, and screenshots of the home
// page for a person to look at.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { localeCodes, localeTexts, outputDir, startHarness, watchPage } from './harness.mjs';

const pages = [
  { path: '/config', key: '/config', heading: 'confighome.title' },
  { path: '/config/datasources', key: '/config/datasources', heading: 'datasources.title' },
  { path: '/config/functions', key: '/config/functions', heading: 'functions.title' },
  { path: '/config/scripts', key: '/config/scripts', heading: 'scripts.title' },
  { path: '/config/api-connectors', key: '/config/api-connectors', heading: 'apiconnectors.title' },
  { path: '/config/data-dictionary', key: '/config/data-dictionary', heading: 'dictionary.title' },
  { path: '/config/import-export', key: '/config/import-export', heading: 'importexport.title' },
];

let h;
before(async () => { h = await startHarness(); });
after(async () => { if (h) await h.stop(); });

async function withLocale(ctx, code) {
  await ctx.addCookies([{ name: 'locale', value: code, url: h.origin }]);
}

describe('every page in every language', () => {
  for (const code of localeCodes) {
    test(code, async () => {
      const texts = localeTexts(code);
      const ctx = await h.signedInContext();
      await withLocale(ctx, code);
      try {
        const page = await ctx.newPage();
        const seen = watchPage(page);
        for (const p of pages) {
          seen.requests.length = 0;
          const res = await page.goto(p.path, { waitUntil: 'load' });
          assert.equal(res.status(), 200, `${p.path} status`);
          assert.match(res.headers()['content-security-policy'] || '', /script-src 'self' 'nonce-/, `${p.path} CSP`);

          assert.equal((await page.locator('h1').first().textContent()).trim(), texts[p.heading], `${p.path} heading`);
          // The sidebar speaks the language too, and marks exactly this page.
          assert.equal((await page.locator('.nav-item').first().textContent()).trim(), texts['nav.overview']);
          const active = page.locator('.nav-item.ativo');
          assert.equal(await active.count(), 1, `${p.path} active items`);
          assert.equal(await active.getAttribute('href'), p.key);

          // Fonts: each family of the theme has a face loaded from the agent.
          const loaded = await page.evaluate(async () => {
            await document.fonts.ready;
            return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
          });
          for (const family of ['IBM Plex Sans', 'IBM Plex Mono', 'Archivo Variable']) {
            assert.ok(loaded.includes(family), `${p.path}: ${family} not loaded (${loaded.join(', ')})`);
          }
          // Icons: drawn, at their sizes.
          const icons = await page.locator('.nav-item svg.ico').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
          assert.deepEqual(icons, [18, 18, 18, 18, 18, 18, 18], `${p.path} navigation icons`);
          assert.ok(await page.locator('#idiomaBotao svg.ico').isVisible());
          // The page scripts got their texts.
          assert.equal(await page.evaluate(() => window.t('common.save')), texts['common.save']);
          assert.equal(await page.evaluate(() => window.t('no.such_key')), 'no.such_key');
          if (p === pages[0]) {
            // The status pill: the agent is off line; the group's name is shown as text.
            await page.locator('#statusPonto.ponto--off').waitFor();
            assert.equal(await page.locator('#statusTexto').textContent(), texts['confighome.status_offline']);
            assert.equal(await page.locator('#statusGrupo').textContent(), 'Equipe <Financeiro> & "Vendas"');
            assert.equal(await page.locator('#statusGrupo').getAttribute('title'), 'Equipe <Financeiro> & "Vendas"');
          }

          // Let the page's own calls finish before the next page replaces it.
          await page.locator('#statusPonto:not(.ponto--indef)').waitFor();
          if (p.path === '/config') {
            await page.waitForFunction(() => document.getElementById('contagemDatasources').textContent !== '—');
          }
          const outside = seen.requests.filter((u) => !u.startsWith(h.origin + '/') && !u.startsWith('data:'));
          assert.deepEqual(outside, [], `${p.path}: requests left the agent`);
          assert.deepEqual(seen.problems, [], `${p.path}: console errors`);
        }
      } finally {
        await ctx.close();
      }
    });
  }
});

test('choosing a language posts it, reloads and shows the page in it', async () => {
  const ctx = await h.signedInContext();
  try {
    const page = await ctx.newPage();
    const seen = watchPage(page);
    await page.goto('/config/scripts');
    const pt = localeTexts('pt-BR');
    const de = localeTexts('de-DE');
    assert.equal((await page.locator('h1').textContent()).trim(), pt['scripts.title']);
    assert.equal(await page.locator('#idiomaAtual').textContent(), 'PT-BR');
    assert.ok(await page.locator('#idiomaMenu button.ativo[data-locale="pt-BR"]').count());

    await page.locator('#idiomaBotao').click();
    await page.locator('#idiomaMenu').waitFor({ state: 'visible' });
    const [post] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/locale') && r.method() === 'POST'),
      page.waitForNavigation(),
      page.getByRole('menuitem', { name: 'Deutsch' }).click(),
    ]);
    assert.deepEqual(JSON.parse(post.postData()), { locale: 'de-DE' });
    assert.equal((await page.locator('h1').textContent()).trim(), de['scripts.title']);
    assert.equal(await page.locator('#idiomaAtual').textContent(), 'DE-DE');
    assert.ok(await page.locator('#idiomaMenu button.ativo[data-locale="de-DE"]').count());
    const cookie = (await ctx.cookies()).find((c) => c.name === 'locale');
    assert.equal(cookie.value, 'de-DE');
    assert.equal(cookie.httpOnly, false);
    // A click outside closes the menu again.
    await page.locator('#idiomaBotao').click();
    await page.locator('h1').click();
    assert.equal(await page.locator('#idiomaMenu').isVisible(), false);
    assert.deepEqual(seen.problems, []);
  } finally {
    await ctx.close();
  }
});

test('a locale cookie that is none of the six codes gives English pages and a selector without errors', async () => {
  // Cookies are shared by every port of a host, so another local application may have left a
  // "locale" cookie of its own, even one that is not valid percent-encoding.
  const en = localeTexts('en-US');
  for (const value of ['xx-YY', '%E0%A4%A', '100%']) {
    const ctx = await h.signedInContext();
    try {
      await withLocale(ctx, value);
      const page = await ctx.newPage();
      const seen = watchPage(page);
      await page.goto('/config/datasources');
      assert.equal((await page.locator('h1').textContent()).trim(), en['datasources.title'], value);
      assert.equal(await page.locator('#idiomaAtual').textContent(), value.toUpperCase(), value);
      assert.equal(await page.locator('#idiomaMenu button.ativo').count(), 0, value);
      await page.locator('#statusPonto:not(.ponto--indef)').waitFor();
      assert.deepEqual(seen.problems, [], value);
    } finally {
      await ctx.close();
    }
  }
});

test('without a session every page sends the browser to the sign-in page', async () => {
  const ctx = await h.newContext();
  try {
    const page = await ctx.newPage();
    for (const p of pages) {
      await page.goto(p.path);
      assert.equal(new URL(page.url()).pathname, '/', p.path);
      assert.equal(await page.locator('#signin').textContent(), 'Sign in');
    }
  } finally {
    await ctx.close();
  }
});

test('the sidebar\'s sign-out ends the session; the same address in a page on another port of this host does not', async () => {
  // An agent of its own: signing out clears its configuration.
  const routes = {};
  const own = await startHarness({ backendRoutes: routes });
  try {
    const ctx = await own.signedInContext();
    const page = await ctx.newPage();
    await page.goto('/config');
    // Another application on this host (here the fake backend's port) shares the session cookie,
    // which the browser sends along with a request for the sign-out address.
    let hits = 0;
    routes['GET /other-app'] = () => ({ type: 'text/html', body: `<!doctype html><img id="x" src="${own.origin}/api/logout">` });
    const other = await ctx.newPage();
    const logoutSeen = new Promise((resolve) => other.on('requestfinished', (r) => { if (r.url().endsWith('/api/logout')) { hits++; resolve(); } }));
    await other.goto(own.backendOrigin + '/other-app');
    await logoutSeen;
    assert.equal(hits, 1);
    await page.reload();
    assert.equal(new URL(page.url()).pathname, '/config', 'still signed in');

    await page.locator('a.sair').click();
    await page.waitForURL((u) => u.pathname === '/');
    await page.goto('/config');
    assert.equal(new URL(page.url()).pathname, '/', 'signed out');
    await ctx.close();
  } finally {
    await own.stop();
  }
});

test('screenshots of the home page', async () => {
  const dir = outputDir();
  for (const code of ['pt-BR', 'en-US']) {
    const ctx = await h.signedInContext();
    try {
      await withLocale(ctx, code);
      const page = await ctx.newPage();
      await page.goto('/config');
      await page.evaluate(async () => { await document.fonts.ready; });
      await page.locator('#statusPonto.ponto--off').waitFor();
      const file = path.join(dir, `home-${code}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`screenshot: ${file}`);
    } finally {
      await ctx.close();
    }
  }
});
