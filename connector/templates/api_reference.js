// Script API reference window of the console's scripts page: the catalogue of the functions a
// script may call, by category, shown in a dialog (categories on the left, the chosen one's
// functions on the right). The scripts page also reads `apiFunctions` to tell the AI which
// functions exist. Texts come from the page's translations (window.t); names, return words and
// examples are code and stay as they are.
'use strict';

var apiFunctions = {
  system: {
    title: 'apiref.cat_system_title', description: 'apiref.cat_system_desc', icon: '⚙️', color: '#6366f1',
    functions: [
      { name: 'GetParam(name)', returns: 'any', description: 'apiref.fn_GetParam', example: 'lojaId = GetParam("loja_id")' },
      { name: 'GetParam(name, default)', returns: 'any', description: 'apiref.fn_GetParam_default', example: 'limite = GetParam("limite", 100)' },
      { name: 'Log(msg)', returns: '-', description: 'apiref.fn_Log', example: 'Log("Processando loja " + lojaId)' },
      { name: 'Fail(msg)', returns: 'error', description: 'apiref.fn_Fail', example: 'Fail("loja_id é obrigatório")' }
    ]
  },
  database: {
    title: 'apiref.cat_database_title', description: 'apiref.cat_database_desc', icon: '🗄️', color: '#2563eb',
    functions: [
      { name: 'DBQuery(ds, sql, ...args)', returns: 'list', description: 'apiref.fn_DBQuery', example: 'vendas = DBQuery("mysql", "SELECT * FROM vendas WHERE loja_id = ?", lojaId)' },
      { name: 'DBQueryOne(ds, sql, ...args)', returns: 'dict', description: 'apiref.fn_DBQueryOne', example: 'cliente = DBQueryOne("mysql", "SELECT * FROM clientes WHERE id = ?", clienteId)' },
      { name: 'DBExec(ds, sql, ...args)', returns: 'int64', description: 'apiref.fn_DBExec', example: 'linhas = DBExec("mysql", "UPDATE pedidos SET status = ? WHERE id = ?", "pago", pedidoId)' }
    ]
  },
  http: {
    title: 'apiref.cat_http_title', description: 'apiref.cat_http_desc', icon: '🌐', color: '#0ea5e9',
    functions: [
      { name: 'HTTPGet(url)', returns: 'string', description: 'apiref.fn_HTTPGet', example: 'resposta = HTTPGet("https://api.example.com/cotacao")' },
      { name: 'HTTPPost(url, data)', returns: 'string', description: 'apiref.fn_HTTPPost', example: 'resposta = HTTPPost("https://api.example.com/pedidos", {"id": pedidoId})' }
    ]
  },
  datetime: {
    title: 'apiref.cat_datetime_title', description: 'apiref.cat_datetime_desc', icon: '📅', color: '#059669',
    functions: [
      { name: 'Now()', returns: 'int64', description: 'apiref.fn_Now', example: 'agora = Now()  // 1705312800' },
      { name: 'NowMS()', returns: 'int64', description: 'apiref.fn_NowMS', example: 'inicio = NowMS()  // 1705312800123' },
      { name: 'NowISO()', returns: 'string', description: 'apiref.fn_NowISO', example: 'momento = NowISO()  // "2024-01-15T10:00:00Z"' },
      { name: 'ParseDate(str)', returns: 'int64', description: 'apiref.fn_ParseDate', example: 'ts = ParseDate("15/01/2024")' },
      { name: 'FormatDate(ts, fmt)', returns: 'string', description: 'apiref.fn_FormatDate', example: 'data = FormatDate(ts, "DD/MM/YYYY")  // "15/01/2024"' },
      { name: 'DateAddDays(ts, n)', returns: 'int64', description: 'apiref.fn_DateAddDays', example: 'vencimento = DateAddDays(Now(), 30)' },
      { name: 'DateAddMonths(ts, n)', returns: 'int64', description: 'apiref.fn_DateAddMonths', example: 'proximoMes = DateAddMonths(Now(), 1)' },
      { name: 'DateDiff(ts1, ts2)', returns: 'int', description: 'apiref.fn_DateDiff', example: 'dias = DateDiff(vencimento, Now())' },
      { name: 'Year(ts)', returns: 'int', description: 'apiref.fn_Year', example: 'ano = Year(Now())  // 2024' },
      { name: 'Month(ts)', returns: 'int', description: 'apiref.fn_Month', example: 'mes = Month(Now())  // 1' },
      { name: 'Day(ts)', returns: 'int', description: 'apiref.fn_Day', example: 'dia = Day(Now())  // 15' }
    ]
  },
  conversion: {
    title: 'apiref.cat_conversion_title', description: 'apiref.cat_conversion_desc', icon: '🔄', color: '#d97706',
    functions: [
      { name: 'to_float(val)', returns: 'float64', description: 'apiref.fn_to_float', example: 'valor = to_float("19.90")  // 19.9' },
      { name: 'to_int(val)', returns: 'int64', description: 'apiref.fn_to_int', example: 'quantidade = to_int("42")  // 42' },
      { name: 'to_str(val)', returns: 'string', description: 'apiref.fn_to_str', example: 'texto = to_str(123)  // "123"' },
      { name: 'to_bool(val)', returns: 'bool', description: 'apiref.fn_to_bool', example: 'ativo = to_bool("X")  // true' }
    ]
  },
  json: {
    title: 'apiref.cat_json_title', description: 'apiref.cat_json_desc', icon: '📦', color: '#0891b2',
    functions: [
      { name: 'to_json(val)', returns: 'string', description: 'apiref.fn_to_json', example: 'texto = to_json({"total": 10})  // \'{"total":10}\'' },
      { name: 'from_json(str)', returns: 'any', description: 'apiref.fn_from_json', example: 'dados = from_json(resposta)' }
    ]
  },
  string: {
    title: 'apiref.cat_string_title', description: 'apiref.cat_string_desc', icon: '📝', color: '#7c3aed',
    functions: [
      { name: 'trim(str)', returns: 'string', description: 'apiref.fn_trim', example: 'nome = trim("  Ana  ")  // "Ana"' },
      { name: 'trim_left(str)', returns: 'string', description: 'apiref.fn_trim_left', example: 'codigo = trim_left("  A1")  // "A1"' },
      { name: 'trim_right(str)', returns: 'string', description: 'apiref.fn_trim_right', example: 'codigo = trim_right("A1  ")  // "A1"' },
      { name: 'upper(str)', returns: 'string', description: 'apiref.fn_upper', example: 'uf = upper("sp")  // "SP"' },
      { name: 'lower(str)', returns: 'string', description: 'apiref.fn_lower', example: 'email = lower("Ana@Exemplo.com")' },
      { name: 'contains(str, sub)', returns: 'bool', description: 'apiref.fn_contains', example: 'temErro = contains(resposta, "erro")' },
      { name: 'starts_with(str, prefix)', returns: 'bool', description: 'apiref.fn_starts_with', example: 'ehPedido = starts_with(codigo, "PED-")' },
      { name: 'ends_with(str, suffix)', returns: 'bool', description: 'apiref.fn_ends_with', example: 'ehPdf = ends_with(arquivo, ".pdf")' },
      { name: 'replace(str, old, new)', returns: 'string', description: 'apiref.fn_replace', example: 'cpf = replace("123.456", ".", "")  // "123456"' },
      { name: 'split(str, sep)', returns: 'list', description: 'apiref.fn_split', example: 'partes = split("a,b,c", ",")  // ["a", "b", "c"]' },
      { name: 'join(list, sep)', returns: 'string', description: 'apiref.fn_join', example: 'texto = join(["a", "b"], ", ")  // "a, b"' },
      { name: 'substring(str, start, end)', returns: 'string', description: 'apiref.fn_substring', example: 'ano = substring("2024-01-15", 0, 4)  // "2024"' },
      { name: 'pad_left(str, len, char)', returns: 'string', description: 'apiref.fn_pad_left', example: 'codigo = pad_left("42", 6, "0")  // "000042"' },
      { name: 'pad_right(str, len, char)', returns: 'string', description: 'apiref.fn_pad_right', example: 'campo = pad_right("AB", 5, "-")  // "AB---"' },
      { name: 'length(str)', returns: 'int', description: 'apiref.fn_length', example: 'tamanho = length("Brasil")  // 6' }
    ]
  },
  array: {
    title: 'apiref.cat_array_title', description: 'apiref.cat_array_desc', icon: '📋', color: '#dc2626',
    functions: [
      { name: 'len(arr)', returns: 'int', description: 'apiref.fn_len', example: 'total = len(vendas)' },
      { name: 'first(arr)', returns: 'any', description: 'apiref.fn_first', example: 'primeira = first(vendas)' },
      { name: 'last(arr)', returns: 'any', description: 'apiref.fn_last', example: 'ultima = last(vendas)' },
      { name: 'sum(arr, key?)', returns: 'float64', description: 'apiref.fn_sum', example: 'faturamento = sum(vendas, "valor")' },
      { name: 'avg(arr, key?)', returns: 'float64', description: 'apiref.fn_avg', example: 'ticketMedio = avg(vendas, "valor")' },
      { name: 'min_val(arr, key)', returns: 'float64', description: 'apiref.fn_min_val', example: 'menor = min_val(vendas, "valor")' },
      { name: 'max_val(arr, key)', returns: 'float64', description: 'apiref.fn_max_val', example: 'maior = max_val(vendas, "valor")' },
      { name: 'count(arr, key, value)', returns: 'int', description: 'apiref.fn_count', example: 'pagos = count(pedidos, "status", "pago")' },
      { name: 'group_by(arr, key)', returns: 'dict', description: 'apiref.fn_group_by', example: 'porLoja = group_by(vendas, "loja_id")' },
      { name: 'sort_by(arr, key, order)', returns: 'list', description: 'apiref.fn_sort_by', example: 'ranking = sort_by(vendas, "valor", "desc")' },
      { name: 'filter(arr, key, op, val)', returns: 'list', description: 'apiref.fn_filter', example: 'grandes = filter(vendas, "valor", ">", 1000)' },
      { name: 'unique(arr, key?)', returns: 'list', description: 'apiref.fn_unique', example: 'lojas = unique(vendas, "loja_id")' },
      { name: 'pluck(arr, key)', returns: 'list', description: 'apiref.fn_pluck', example: 'valores = pluck(vendas, "valor")' },
      { name: 'find(arr, key, value)', returns: 'any', description: 'apiref.fn_find', example: 'pedido = find(pedidos, "id", 42)' },
      { name: 'index_of(arr, key, value)', returns: 'int', description: 'apiref.fn_index_of', example: 'posicao = index_of(pedidos, "id", 42)  // -1 se não achar' }
    ]
  },
  math: {
    title: 'apiref.cat_math_title', description: 'apiref.cat_math_desc', icon: '🔢', color: '#0d9488',
    functions: [
      { name: 'abs(val)', returns: 'float64', description: 'apiref.fn_abs', example: 'diferenca = abs(-15.5)  // 15.5' },
      { name: 'round(val, decimals)', returns: 'float64', description: 'apiref.fn_round', example: 'preco = round(19.987, 2)  // 19.99' },
      { name: 'floor(val)', returns: 'int64', description: 'apiref.fn_floor', example: 'inteiro = floor(7.9)  // 7' },
      { name: 'ceil(val)', returns: 'int64', description: 'apiref.fn_ceil', example: 'caixas = ceil(7.1)  // 8' },
      { name: 'min(a, b)', returns: 'float64', description: 'apiref.fn_min', example: 'desconto = min(valor, 100)' },
      { name: 'max(a, b)', returns: 'float64', description: 'apiref.fn_max', example: 'estoque = max(saldo, 0)' }
    ]
  }
};

function apiRefText(key) {
  return typeof window.t === 'function' ? window.t(key) : key;
}

// Kept for pages that insert a catalogue text into markup; this script itself builds its
// elements with text nodes only.
function escapeHtmlRef(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function apiRefElement(tag, className, text) {
  var e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function createAPIReferenceModal() {
  if (document.getElementById('apiReferenceModal')) return;

  if (!document.getElementById('apiRefStyles')) {
    var style = document.createElement('style');
    style.id = 'apiRefStyles';
    style.textContent = [
      '#apiReferenceModal .apiref-box { max-width: 1000px; height: 90vh; display: flex; flex-direction: column; padding: 0; overflow: hidden; }',
      '#apiReferenceModal .apiref-cabeca { display: flex; justify-content: space-between; align-items: flex-start; gap: 12px; padding: 18px 22px; border-bottom: 1px solid #e5ecf5; }',
      '#apiReferenceModal .apiref-sub { margin: 3px 0 0; color: #46536e; }',
      '#apiReferenceModal .apiref-corpo { display: flex; flex: 1; min-height: 0; }',
      '#apiReferenceModal .apiref-lista { width: 220px; flex: none; overflow-y: auto; border-right: 1px solid #e5ecf5; background: #f4f7fb; padding: 8px 0; margin: 0; list-style: none; }',
      '#apiReferenceModal .apiref-cat { display: flex; align-items: center; gap: 8px; width: 100%; border: 0; border-left: 3px solid transparent; background: transparent; font: inherit; text-align: left; padding: 9px 14px; cursor: pointer; color: #10234f; }',
      '#apiReferenceModal .apiref-cat:hover { background: #e8effa; }',
      '#apiReferenceModal .apiref-cat.active { background: #e0ecff; border-left-color: #2563eb; font-weight: 600; }',
      '#apiReferenceModal .apiref-cat-nome { flex: 1; }',
      '#apiReferenceModal .apiref-cat-num { font-family: var(--mono, monospace); font-size: 11.5px; color: #46536e; }',
      '#apiReferenceModal .apiref-detalhe { flex: 1; overflow-y: auto; padding: 18px 22px; }',
      '#apiReferenceModal .apiref-vazio { text-align: center; color: #46536e; margin-top: 80px; }',
      '#apiReferenceModal .apiref-vazio-mao { font-size: 48px; }',
      '#apiReferenceModal .apiref-titulo { font-size: 18px; padding-bottom: 6px; margin-bottom: 8px; border-bottom: 2px solid; }',
      '#apiReferenceModal .apiref-fn { background: #fff; border: 1px solid #dfe3ea; border-radius: 10px; padding: 12px 14px; margin-top: 12px; transition: border-color .15s; }',
      '#apiReferenceModal .apiref-fn:hover { border-color: #2563eb; }',
      '#apiReferenceModal .apiref-fn-topo { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; }',
      '#apiReferenceModal .apiref-nome { font-family: var(--mono, monospace); color: #1e3a8a; background: #e0ecff; border-radius: 6px; padding: 2px 8px; }',
      '#apiReferenceModal .apiref-retorno { font-family: var(--mono, monospace); color: #047857; background: #e3f6ee; border-radius: 6px; padding: 2px 8px; font-size: 12.5px; }',
      '#apiReferenceModal .apiref-desc { margin: 8px 0 0; color: #46536e; }',
      '#apiReferenceModal .apiref-ex-rotulo { margin-top: 8px; font-family: var(--mono, monospace); font-size: 10.5px; letter-spacing: .08em; text-transform: uppercase; color: #6b7794; }',
      '#apiReferenceModal .apiref-ex { font-family: var(--mono, monospace); font-size: 12.5px; background: #131b3d; color: #e7edf7; border-radius: 8px; padding: 8px 10px; margin: 4px 0 0; white-space: pre-wrap; word-break: break-all; }'
    ].join('\n');
    document.head.appendChild(style);
  }

  var modal = apiRefElement('div', 'modal');
  modal.id = 'apiReferenceModal';
  modal.setAttribute('role', 'dialog');
  modal.setAttribute('aria-modal', 'true');
  modal.setAttribute('aria-labelledby', 'apiRefTitle');
  var box = apiRefElement('div', 'modal-content apiref-box');

  var head = apiRefElement('div', 'apiref-cabeca');
  var titles = apiRefElement('div');
  var h2 = apiRefElement('h2', '', apiRefText('apiref.modal_title'));
  h2.id = 'apiRefTitle';
  titles.appendChild(h2);
  titles.appendChild(apiRefElement('p', 'apiref-sub', apiRefText('apiref.modal_subtitle')));
  head.appendChild(titles);
  var close = apiRefElement('button', 'btn-close', '×');
  close.type = 'button';
  close.id = 'apiRefClose';
  close.setAttribute('aria-label', apiRefText('common.close'));
  close.addEventListener('click', closeAPIReferenceModal);
  head.appendChild(close);
  box.appendChild(head);

  var body = apiRefElement('div', 'apiref-corpo');
  var list = apiRefElement('ul', 'apiref-lista');
  Object.keys(apiFunctions).forEach(function (key) {
    var cat = apiFunctions[key];
    var li = apiRefElement('li');
    var entry = apiRefElement('button', 'apiref-cat');
    entry.type = 'button';
    entry.setAttribute('data-category', key);
    entry.appendChild(apiRefElement('span', 'apiref-cat-icone', cat.icon));
    entry.appendChild(apiRefElement('span', 'apiref-cat-nome', apiRefText(cat.title)));
    entry.appendChild(apiRefElement('span', 'apiref-cat-num', cat.functions.length));
    entry.addEventListener('click', function () { showAPICategory(key); });
    li.appendChild(entry);
    list.appendChild(li);
  });
  body.appendChild(list);

  var detail = apiRefElement('div', 'apiref-detalhe');
  detail.id = 'apiRefDetail';
  var empty = apiRefElement('div', 'apiref-vazio');
  empty.appendChild(apiRefElement('div', 'apiref-vazio-mao', '👈'));
  empty.appendChild(apiRefElement('p', '', apiRefText('apiref.select_category')));
  detail.appendChild(empty);
  body.appendChild(detail);
  box.appendChild(body);
  modal.appendChild(box);

  // A click on the dark backdrop closes the window, as Escape does.
  modal.addEventListener('click', function (ev) { if (ev.target === modal) closeAPIReferenceModal(); });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' && modal.classList.contains('active')) {
      ev.stopImmediatePropagation();
      closeAPIReferenceModal();
    }
  }, true);
  document.body.appendChild(modal);
}

function openAPIReferenceModal() {
  createAPIReferenceModal();
  document.getElementById('apiReferenceModal').classList.add('active');
  showAPICategory('system');
}

function closeAPIReferenceModal() {
  var modal = document.getElementById('apiReferenceModal');
  if (modal) modal.classList.remove('active');
}

function showAPICategory(key) {
  if (!Object.prototype.hasOwnProperty.call(apiFunctions, key)) return;
  var modal = document.getElementById('apiReferenceModal');
  if (!modal) return;
  var cat = apiFunctions[key];
  modal.querySelectorAll('.apiref-cat').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-category') === key);
  });

  var detail = document.getElementById('apiRefDetail');
  detail.textContent = '';
  var title = apiRefElement('h3', 'apiref-titulo');
  title.style.color = cat.color;
  title.style.borderBottomColor = cat.color;
  title.textContent = cat.icon + ' ' + apiRefText(cat.title);
  detail.appendChild(title);
  detail.appendChild(apiRefElement('p', 'apiref-desc', apiRefText(cat.description)));
  cat.functions.forEach(function (fn) {
    var card = apiRefElement('div', 'apiref-fn');
    var top = apiRefElement('div', 'apiref-fn-topo');
    top.appendChild(apiRefElement('code', 'apiref-nome', fn.name));
    top.appendChild(apiRefElement('span', 'apiref-retorno', '→ ' + fn.returns));
    card.appendChild(top);
    card.appendChild(apiRefElement('p', 'apiref-desc', apiRefText(fn.description)));
    if (fn.example) {
      card.appendChild(apiRefElement('div', 'apiref-ex-rotulo', apiRefText('apiref.example_label')));
      card.appendChild(apiRefElement('pre', 'apiref-ex', fn.example));
    }
    detail.appendChild(card);
  });
  detail.scrollTop = 0;
}
