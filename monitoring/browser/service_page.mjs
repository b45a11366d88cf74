// Loads the service's page of graphs in the system's chromium and checks what a person would
// see. While Prometheus gathers its first scrapes it sends requests to the service; then, for
// each instance asked for, it opens the page, waits until every graph has its data, and checks:
// every line drawn with more than one point, every query the page made answered 200, each
// graph's unit in its title, a y axis with at least two labelled ticks in plain numbers with
// their unit, the pressure and heap graphs or the notices in their place, the project's menu
// (every link on the page answers 200), and no error text anywhere on the page. Opened without
// a range in its address, the page must show the last 15 minutes. It writes one screenshot per
// instance (service-page-NAME.png) and prints one line per graph with the points each of its
// lines drew and its y axis's ticks.
//
// Usage: node service_page.mjs --prometheus URL --service URL --out DIR
//            --instance NAME=PARTS [--instance ...] [--scrapes N] [--timeout SECONDS]
//   PARTS: the optional figures the instance has, "pressure", "heap", both ("pressure,heap")
//   or "none". With "pressure" the page must draw the three pressure graphs, with "heap" the
//   heap graph; without, it must say so in their place.
// Exits 0 when every check holds, 1 with the reasons otherwise. The system's chromium is
// /usr/bin/chromium unless CHROMIUM names another.

import http from 'node:http';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

function parseArguments(argv) {
  const options = {
    instances: [], scrapes: 5, timeout: 60,
    chromium: process.env.CHROMIUM || '/usr/bin/chromium',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`no value after ${key}`);
    switch (key) {
      case '--prometheus': options.prometheus = value; break;
      case '--service': options.service = value; break;
      case '--out': options.out = value; break;
      case '--scrapes': options.scrapes = Number(value); break;
      case '--timeout': options.timeout = Number(value); break;
      case '--instance': {
        const match = value.match(/^(.+)=(none|pressure|heap|pressure,heap)$/);
        if (!match) throw new Error(`--instance wants NAME=none|pressure|heap|pressure,heap, not ${value}`);
        const parts = match[2].split(',');
        options.instances.push(
            {name: match[1], pressure: parts.includes('pressure'), heap: parts.includes('heap')});
        break;
      }
      default: throw new Error(`unknown argument ${key}`);
    }
  }
  if (!options.prometheus || !options.service || !options.out || !options.instances.length) {
    throw new Error('usage: service_page.mjs --prometheus URL --service URL --out DIR ' +
                    '--instance NAME=PARTS [--instance ...] [--scrapes N] [--timeout SECONDS]');
  }
  return options;
}

// The graphs' ids on the page, in their order; the heap one only where the instance has the
// allocator's figures, the pressure ones only where it has pressure series.
function expectedGraphs(instance) {
  return [
    'service_request_rate', 'service_request_duration', 'service_sched_latency', 'service_cpu',
    'service_memory', ...(instance.heap ? ['service_heap'] : []), 'service_tasks',
    'service_lock_wait', 'service_page_faults', 'service_io_bytes', 'service_io_calls',
    ...(instance.pressure
            ? ['service_pressure_cpu', 'service_pressure_io', 'service_pressure_memory'] : []),
  ];
}

// A y axis tick as the page writes it: a plain number of at most three significant digits, an
// optional prefix and the unit; no exponent form, no "u" for micro.
const kTickLabel = /^-?\d+(\.\d+)?(k|M|G|T|Ki|Mi|Gi|Ti|m|µ|n)?(s|B|\/s|B\/s|s\/s)?$/;

// What the packaged console library lacks, which the page does without: the layout script its
// head names is not shipped; popper.js is a directory, so its script tag gets the directory's
// listing (only the head's dropdowns would need it); and there is no favicon.
const kKnownGaps = new Set([
  '/classic/static/vendor/rickshaw/vendor/d3.layout.min.js',
  '/classic/static/popper.js',
  '/favicon.ico',
]);

// The graphs' time range: the last 15 seconds, which the test's scrapes fill from the right.
const kRange = '#pctc' + encodeURIComponent(JSON.stringify({duration: 15, endTime: 0}));

// Points of each subpath of an SVG path's "d" as d3 writes a linear line ("M1,2L3,4L5,6"):
// a subpath starts at each M, and a gap in the data starts a new one.
function subpathPoints(d) {
  return (d.match(/M[^M]*/g) || []).map(sub => (sub.match(/[ML]/g) || []).length);
}

function getJson(url, timeoutMs) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, {timeout: timeoutMs}, response => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', chunk => { body += chunk; });
      response.on('end', () => {
        if (response.statusCode !== 200) reject(new Error(`${url}: ${response.statusCode} ${body}`));
        else resolve(JSON.parse(body));
      });
    });
    request.on('timeout', () => request.destroy(new Error(`${url}: no answer in ${timeoutMs} ms`)));
    request.on('error', reject);
  });
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Sends requests to "/" and "/hello", a few every 50 ms, until Prometheus holds `scrapes`
// samples of requests_total for every instance, so that every line has points to draw.
async function gatherScrapes(options, deadline) {
  const agent = new http.Agent({keepAlive: true, maxSockets: 1});
  let sent = 0;
  const send = path => new Promise((resolve, reject) => {
    http.get(`${options.service}${path}`, {agent, timeout: 5000}, response => {
      response.resume();
      response.on('end', resolve);
    }).on('error', reject);
  });
  try {
    let counts = options.instances.map(() => 0);
    let lastError = null;
    for (;;) {
      // Until the service and Prometheus listen, refused connections only mean "not yet".
      try {
        for (let i = 0; i < 4; i++, sent++) await send(sent % 2 ? '/hello' : '/');
        counts = await Promise.all(options.instances.map(async ({name}) => {
          const expr = `count_over_time(requests_total{instance=${JSON.stringify(name)}}[5m])`;
          const answer = await getJson(
              `${options.prometheus}/api/v1/query?query=${encodeURIComponent(expr)}`, 5000);
          const result = answer.data.result;
          return result.length ? Number(result[0].value[1]) : 0;
        }));
        lastError = null;
      } catch (error) {
        lastError = error;
      }
      if (counts.every(n => n >= options.scrapes)) {
        console.log(`requests sent: ${sent}; samples per instance: ${counts.join(', ')}`);
        return;
      }
      if (Date.now() > deadline) {
        throw new Error(`after ${options.timeout} s Prometheus holds ${counts.join(', ')} ` +
                        `samples of requests_total; want ${options.scrapes} for each instance` +
                        (lastError ? `; last error: ${lastError.message}` : ''));
      }
      await sleep(50);
    }
  } finally {
    agent.destroy();
  }
}

// Runs in the page: what each graph drew, read from the graph objects and their SVG.
function readGraphs() {
  return PromConsole._graph_registry.map(graph => {
    const node = graph.params.node;
    const heading = node.previousElementSibling;
    return {
      id: node.id,
      heading: heading ? heading.textContent.trim() : '',
      axisTitle: node.querySelector('.prom_graph_ytitle').textContent.trim(),
      ticks: Array.from(node.querySelectorAll('.y_ticks text')).map(t => t.textContent.trim()),
      expressions: graph.params.expr.length,
      drawn: graph.rickshawGraph !== null,
      // The renderer draws one path per series, in the series' order.
      names: graph.rickshawGraph ? graph.rickshawGraph.series.map(s => s.name) : [],
      paths: Array.from(node.querySelectorAll('svg path.path')).map(p => p.getAttribute('d') || ''),
    };
  });
}

// Opens the page of one instance and returns what failed; prints what each graph drew.
async function checkPage(browser, options, instance, left) {
  const failures = [];
  const queries = [];  // [status, url] of every query the page sent
  const page = await browser.newPage();
  try {
    await page.setViewport({width: 1280, height: 900});
    page.setDefaultTimeout(left());
    page.on('response', response => {
      const url = new URL(response.url());
      if (url.pathname.startsWith('/api/v1/')) {
        queries.push([response.status(), response.url()]);
      } else if (response.status() !== 200 && !kKnownGaps.has(url.pathname)) {
        failures.push(`${url.pathname} answered ${response.status()}`);
      }
    });
    page.on('requestfailed', request => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/api/v1/')) queries.push([0, request.url()]);
    });
    // Uncaught script errors, with the script they came from (a page error event has no URL).
    const cdp = await page.createCDPSession();
    await cdp.send('Runtime.enable');
    cdp.on('Runtime.exceptionThrown', ({exceptionDetails: e}) => {
      const where = e.url ? new URL(e.url).pathname : '(inline)';
      if (!kKnownGaps.has(where)) {
        failures.push(`script error in ${where}: ${e.exception ? e.exception.description : e.text}`);
      }
    });

    const url = `${options.prometheus}/consoles/service.html?instance=` +
                `${encodeURIComponent(instance.name)}${kRange}`;
    console.log(`page: ${url}`);
    const answer = await page.goto(url, {waitUntil: 'load', timeout: left()});
    if (answer.status() !== 200) failures.push(`the page answered ${answer.status()}`);

    // Every graph fetches its data after the load, and ends drawn or showing its error text.
    await page.waitForFunction(() => {
      const graphs = window.PromConsole ? PromConsole._graph_registry : [];
      return graphs.length > 0 && graphs.every(g =>
        g.rickshawGraph !== null || g.graphTd.querySelector('.prom_graph_error') !== null);
    }, {timeout: left(), polling: 100});

    const graphs = await page.evaluate(readGraphs);
    const expected = expectedGraphs(instance);
    const ids = graphs.map(g => g.id);
    if (ids.join(' ') !== expected.join(' ')) {
      failures.push(`graphs on the page: ${ids.join(' ')}; expected: ${expected.join(' ')}`);
    }
    let expressions = 0;
    for (const graph of graphs) {
      expressions += graph.expressions;
      const points = graph.paths.map(d => Math.max(0, ...subpathPoints(d)));
      console.log(`  ${graph.id}: "${graph.heading}" [${graph.axisTitle}] points: ` +
                  graph.names.map((name, i) => `${name}=${points[i] ?? 0}`).join(', ') +
                  `; y axis: ${graph.ticks.join(' ')}`);
      if (!/\(.+\)$/.test(graph.heading) || !/\(.+\)$/.test(graph.axisTitle)) {
        failures.push(`${graph.id}: no unit in its titles "${graph.heading}", "${graph.axisTitle}"`);
      }
      if (!graph.drawn) failures.push(`${graph.id}: not drawn`);
      if (graph.ticks.length < 2) {
        failures.push(`${graph.id}: the y axis has ${graph.ticks.length} tick(s): ${graph.ticks.join(' | ')}`);
      }
      for (const tick of graph.ticks) {
        if (!kTickLabel.test(tick)) failures.push(`${graph.id}: y axis tick "${tick}" is not a plain number with its unit`);
      }
      if (graph.paths.length !== graph.expressions) {
        failures.push(`${graph.id}: ${graph.paths.length} lines for ${graph.expressions} expressions`);
      }
      points.forEach((n, i) => {
        if (n < 2) failures.push(`${graph.id}: the line "${graph.names[i]}" has ${n} point(s)`);
      });
    }

    const ranges = queries.filter(([, url]) => url.includes('/api/v1/query_range'));
    if (ranges.length !== expressions) {
      failures.push(`${ranges.length} range queries for the graphs' ${expressions} expressions`);
    }
    const failed = queries.filter(([status]) => status !== 200);
    for (const [status, url] of failed) failures.push(`query answered ${status}: ${decodeURI(url)}`);
    console.log(`  queries: ${queries.length}, failed: ${failed.length}`);

    const notice = await page.$('#service_no_pressure');
    if (!instance.pressure && notice === null) failures.push('no notice in place of the pressure graphs');
    if (instance.pressure && notice !== null) failures.push('the page says there are no pressure series');
    const heapNotice = await page.$('#service_no_heap');
    if (!instance.heap && heapNotice === null) failures.push('no notice in place of the heap graph');
    if (instance.heap && heapNotice !== null) failures.push('the page says there are no heap figures');
    failures.push(...await checkLinks(page, options));
    const text = await page.evaluate(() => document.body.innerText);
    for (const word of [/error/i, /No timeseries returned/, /undefined/, /NaN/]) {
      const match = text.match(word);
      if (match) failures.push(`the page shows "${match[0]}"`);
    }

    // The whole page in one viewport, so that the fixed time control sits at its foot; the
    // graphs redraw at the new size before the picture is taken.
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewport({width: 1280, height});
    await page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => resolve())));
    const file = path.join(options.out, `service-page-${instance.name.replace(/[^\w.-]/g, '_')}.png`);
    await page.screenshot({path: file});
    console.log(`  screenshot: ${file}`);
  } finally {
    await page.close();
  }
  return failures.map(failure => `${instance.name}: ${failure}`);
}

// The page's menu is the project's own, and no link on the page leads nowhere: every link to
// Prometheus answers 200, and none leaves it.
async function checkLinks(page, options) {
  const failures = [];
  const menu = await page.$$eval('#service_navbar a', as => as.map(a => a.textContent.trim()));
  const want = ['Service', 'Alerts', 'Targets', 'Rules', 'Graph'];
  if (menu.join(' ') !== want.join(' ')) failures.push(`menu: ${menu.join(', ')}; want ${want.join(', ')}`);
  const links = [...new Set(await page.$$eval('a[href]', as => as.map(a => a.href)))];
  const origin = new URL(options.prometheus).origin;
  for (const link of links) {
    const url = new URL(link);
    if (url.origin !== origin) {
      failures.push(`a link leaves Prometheus: ${link}`);
      continue;
    }
    // A redirect is followed, a few hops at most, to where it leads.
    let status = 0;
    for (let hop = 0, at = url; hop < 4; hop++) {
      const answer = await new Promise(resolve => {
        http.get(at, {timeout: 5000}, response => {
          response.resume();
          resolve(response);
        }).on('error', () => resolve(null)).on('timeout', function() { this.destroy(); });
      });
      status = answer ? answer.statusCode : 0;
      if (![301, 302, 307, 308].includes(status) || !answer.headers.location) break;
      at = new URL(answer.headers.location, at);
    }
    if (status !== 200) failures.push(`the link ${url.pathname}${url.search} answered ${status}`);
  }
  return failures;
}

// Opened without a range in its address, the time bar and every graph show the last 15 minutes.
async function checkDefaultRange(browser, options) {
  const page = await browser.newPage();
  try {
    const name = options.instances[0].name;
    await page.goto(`${options.prometheus}/consoles/service.html?instance=${encodeURIComponent(name)}`,
                    {waitUntil: 'load'});
    const range = await page.evaluate(() => ({
      bar: document.getElementById('prom_graph_duration').value,
      graphs: PromConsole._graph_registry.map(g => g.params.duration),
    }));
    console.log(`default range: time bar ${range.bar}, graphs ${[...new Set(range.graphs)].join(', ')} s`);
    return range.bar === '15m' && range.graphs.length > 0 && range.graphs.every(d => d === 900) ? []
        : [`without a range in its address the page shows ${range.bar} (graphs ${range.graphs.join(', ')} s); want 15m`];
  } finally {
    await page.close();
  }
}

// Opens the page without an instance: it must list every instance, each linking to its page.
async function checkIndex(browser, options) {
  const page = await browser.newPage();
  try {
    const answer = await page.goto(`${options.prometheus}/consoles/service.html`, {waitUntil: 'load'});
    if (answer.status() !== 200) return [`the page without an instance answered ${answer.status()}`];
    const links = await page.$$eval('#service_instances a', as => as.map(a => a.href));
    const listed = links.map(link => {
      const url = new URL(link);
      return url.pathname === '/consoles/service.html' ? url.searchParams.get('instance') : link;
    }).sort();
    const want = options.instances.map(({name}) => name).sort();
    console.log(`index: instances listed: ${listed.join(', ')}`);
    return listed.join(' ') === want.join(' ') ? []
        : [`the page without an instance links ${links.join(' ')}; want ${want.join(' ')}`];
  } finally {
    await page.close();
  }
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const deadline = Date.now() + options.timeout * 1000;
  const left = () => Math.max(1000, deadline - Date.now());

  await gatherScrapes(options, deadline);
  const browser = await puppeteer.launch({
    executablePath: options.chromium,
    headless: true,
    timeout: left(),
    args: [
      // Chromium refuses to run its sandbox as root, inside a user namespace too.
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      // A closed network: no proxy, and nothing fetched or reported on the browser's own account
      // (puppeteer already turns off background networking, sync and component updates).
      '--no-proxy-server', '--disable-domain-reliability', '--no-pings', '--disable-gpu',
    ],
  });
  const failures = [];
  try {
    for (const instance of options.instances) {
      failures.push(...await checkPage(browser, options, instance, left));
    }
    failures.push(...await checkIndex(browser, options));
    failures.push(...await checkDefaultRange(browser, options));
  } finally {
    await browser.close();
  }
  if (failures.length) {
    for (const failure of failures) console.error(`FAIL: ${failure}`);
    process.exit(1);
  }
}

main().catch(error => {
  console.error(`FAIL: ${error.stack || error}`);
  process.exit(1);
});
