// What the browser tests stand on: a stand-in for the cloud backend, the agent's own executable
// started against it on a free loopback port, and Debian's chromium, headless and cut off from
// every outside network.
//
//   const h = await startHarness();        // fake backend + agent + browser
//   const ctx = await h.signedInContext();  // a browser context holding a console session
//   ...
//   await h.stop();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

export const localeCodes = ['pt-BR', 'en-US', 'es-ES', 'de-DE', 'fr-FR', 'it-IT'];

/** The texts of one locale, read from the files the agent embeds. */
export function localeTexts(code) {
  return JSON.parse(fs.readFileSync(path.join(repoRoot, 'connector', 'locales', `${code}.json`), 'utf8'));
}

/**
 * A database of the test services (scripts/test-services.sh), as {host, port, user, password,
 * dbname}: from the environment variable `name` (such as PG_TEST_DSN), else from the env file the
 * script writes under $TEST_SERVICES_DIR; null when neither has it.
 */
export function testService(name) {
  let dsn = process.env[name] || '';
  if (!dsn) {
    const file = path.join(process.env.TEST_SERVICES_DIR || '/tmp/connector-test-services', 'env');
    try {
      const prefix = `export ${name}='`;
      const line = fs.readFileSync(file, 'utf8').split('\n').find((l) => l.startsWith(prefix) && l.endsWith("'"));
      if (line) dsn = line.slice(prefix.length, -1);
    } catch { /* no file: no service */ }
  }
  const s = {};
  for (const kv of dsn.split(/\s+/)) {
    const eq = kv.indexOf('=');
    if (eq > 0) s[kv.slice(0, eq)] = kv.slice(eq + 1);
  }
  if (!s.host || !s.port) return null;
  return { host: s.host, port: Number(s.port), user: s.user || '', password: s.password || '', dbname: s.dbname || '' };
}

/** Whether a missing test service fails the tests instead of skipping them (CI). */
export const servicesRequired = process.env.CONNECTOR_REQUIRE_SERVICES === '1';

/** A connector token the fake backend accepts (token activation), and the identity it gives. */
export const validConnectorToken = 'bc_browser_test_token_0001';
export const connectorTokenIdentity = { group_id: 'grp-tok-51c2', group_name: 'Grupo do token', client_id: 'cli-1',
  token_id: 'tok-1', connector_name: 'Conector <b>Loja</b> & "Filial"' };

// Answers the agent's sign-in with a session token for a group, validates one connector token
// (validConnectorToken) and refuses everything else the way a backend refuses a session token
// without access (403), so the agent stays off line.
// `routes` lets a test answer more calls, in one of two forms:
//  - an object, "METHOD /path" -> function (body, req) returning { status, body, type } (a path
//    ending in "*" matches every path that begins with the rest); a test may change it later;
//  - a function (method, url, body) -> undefined (not its business) or { status, json } /
//    { status, text }.
// Either is asked before the default answers. `calls` records every request ({ method, url, body },
// and `routed: true` for one an object route answered).
function startFakeBackend(routes = {}, calls = []) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      calls.push({ method: req.method, url: req.url, body });
      if (typeof routes !== 'function') {
        const key = `${req.method} ${req.url.split('?')[0]}`;
        const wild = Object.keys(routes).find((k) => k.endsWith('*') && key.startsWith(k.slice(0, -1)));
        const route = routes[key] || (wild && routes[wild]);
        if (route) {
          calls[calls.length - 1].routed = true;
          const answer = route(body, req) || {};
          const status = answer.status || 200;
          res.writeHead(status, { 'Content-Type': answer.type || 'application/json' });
          if (status === 204) res.end();
          else res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body === undefined ? {} : answer.body));
          return;
        }
      }
      if (req.method === 'POST' && req.url === '/api/connector/login') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ token: 'session-token-for-tests', group_id: 'grp-7f3a', group_name: 'Equipe <Financeiro> & "Vendas"',
          user_email: 'admin@example.com', user_name: 'Admin' }));
        return;
      }
      if (req.method === 'POST' && req.url === '/api/connector/validate-token') {
        let token = '';
        try { token = JSON.parse(body).token; } catch { /* refused below */ }
        if (token === validConnectorToken) {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ valid: true, ...connectorTokenIdentity }));
        } else {
          res.writeHead(401, { 'Content-Type': 'application/json' });
          res.end('{"error":"token not recognised"}');
        }
        return;
      }
      if (typeof routes === 'function') {
        const answer = routes(req.method, req.url, body);
        if (answer) {
          const isJson = answer.json !== undefined;
          res.writeHead(answer.status || 200, { 'Content-Type': isJson ? 'application/json' : 'text/plain; charset=utf-8' });
          res.end(isJson ? JSON.stringify(answer.json) : String(answer.text ?? ''));
          return;
        }
      }
      // The notice of a deleted item is taken at once, as a backend does: refused, the agent would
      // retry it with pauses of seconds.
      if (req.method === 'DELETE' && req.url.startsWith('/api/connector/functions/')) {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(403, { 'Content-Type': 'application/json' });
      res.end('{"error":"forbidden"}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function agentBinary() {
  const bin = process.env.CONNECTOR_AGENT_BINARY || path.join(repoRoot, 'build', 'brevandor-connector');
  if (!fs.existsSync(bin)) throw new Error(`agent executable not found: ${bin} (set CONNECTOR_AGENT_BINARY)`);
  return bin;
}

// Starts the agent in a folder of its own; resolves with its port once it listens.
function startAgent(backendUrl, workDir, extraEnv = {}) {
  const child = spawn(agentBinary(), [], {
    cwd: workDir,
    env: { ...process.env, BACKEND_URL: backendUrl, LOCAL_PORT: '0', HTTP_PROXY: '', HTTPS_PROXY: '', http_proxy: '', https_proxy: '', ...extraEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the agent did not start listening:\n${log}`)), 20000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = log.match(/🌐 Local HTTP on port (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]), log: () => log });
      }
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`the agent could not be started: ${e.message}`));
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the agent ended with ${code}:\n${log}`));
    });
  });
}

/**
 * Options: `backendRoutes` (see startFakeBackend) for the backend's answers a test needs; the
 * harness's `backendRoutes` is that object (tests may change it later) and `backendCalls` the
 * requests the backend saw. `env`: extra variables for the agent.
 */
export async function startHarness(options = {}) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'console-browser-'));
  // The sign-in page is read from the working folder.
  fs.writeFileSync(path.join(workDir, 'login_ui.html'), '<!doctype html><title>Sign in</title><h1 id="signin">Sign in</h1>\n');
  const backendRoutes = options.backendRoutes || {};
  const backendCalls = [];
  const backend = await startFakeBackend(backendRoutes, backendCalls);
  const backendUrl = `http://127.0.0.1:${backend.address().port}`;
  let agent;
  try {
    agent = await startAgent(backendUrl, workDir, options.env);
  } catch (e) {
    backend.close();
    throw e;
  }
  const origin = `http://127.0.0.1:${agent.port}`;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-domain-reliability',
      '--no-proxy-server', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });

  return {
    origin,
    browser,
    agentLog: agent.log,
    backendOrigin: backendUrl,
    backendRoutes,
    backendCalls,
    /** A browser context without a session. */
    async newContext(options = {}) {
      return browser.newContext({ baseURL: origin, viewport: { width: 1360, height: 860 }, ...options });
    },
    /** A browser context signed in to the console (the session cookie is set). */
    async signedInContext(options = {}) {
      const ctx = await this.newContext(options);
      const r = await ctx.request.post('/api/login', { data: { email: 'admin@example.com', password: 'secret' } });
      if (r.status() !== 200) throw new Error(`sign-in failed: ${r.status()} ${await r.text()}`);
      return ctx;
    },
    async stop() {
      await browser.close().catch(() => {});
      agent.child.kill('SIGTERM');
      await new Promise((resolve) => {
        if (agent.child.exitCode !== null) return resolve();
        const t = setTimeout(() => { agent.child.kill('SIGKILL'); resolve(); }, 5000);
        agent.child.on('exit', () => { clearTimeout(t); resolve(); });
      });
      backend.close();
      fs.rmSync(workDir, { recursive: true, force: true });
    },
  };
}

/**
 * Waits until `cond()` holds, or `ms` have passed; says which. The bound is generous because a
 * loaded machine (CI runs everything at once) may be slow, and a condition met returns at once.
 */
export async function until(cond, ms = 15000) {
  for (const end = Date.now() + ms; !cond();) {
    if (Date.now() >= end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}

/** Collects every request a page makes and every message it writes to its console. */
export function watchPage(page) {
  const requests = [];
  const problems = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  return { requests, problems };
}

/** Where screenshots go: $BROWSER_TEST_OUTPUT, else test-output/ beside this file. */
export function outputDir() {
  const dir = process.env.BROWSER_TEST_OUTPUT || path.join(here, 'test-output');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
