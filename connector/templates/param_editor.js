// Parameter editor of the console pages (loaded by the query functions and scripts pages).
//
// A two-tab editor for a list of parameters in JSON-Schema terms: a visual editor with one card
// per parameter inside #parametersList, and the same list as indented JSON text in
// #parametersJson. Each tab is copied into the other when the user switches tabs; a page saves
// what collectParameters() returns.
//
// The page provides: buttons of class "param-tab" (visual tab first), the panels
// #visualParamEditor and #jsonParamEditor (class "param-editor-content"), #parametersList,
// #parametersJson, an add button, and window.t for the labels. The page's policy allows no inline
// event attributes, so the page wires its buttons itself, or calls bindParamEditor() once, which
// wires buttons "param-tab" carrying data-param-tab="visual"/"json", the element [data-param-add]
// and the blur of #parametersJson.
//
// Cards are built as DOM nodes: every value of a parameter enters the page as a property or text,
// never as markup.
'use strict';

var parameterCounter = 0;
var currentParamTab = 'visual';

var PARAM_TYPES = [
  { value: 'string', label: 'String' },
  { value: 'number', label: 'Number' },
  { value: 'integer', label: 'Integer' },
  { value: 'boolean', label: 'Boolean' },
  { value: 'array', label: 'Array' },
];
// Keys read as whole numbers; the other number fields are decimals.
var PARAM_INTEGER_KEYS = { minLength: true, maxLength: true, minItems: true, maxItems: true };

function paramText(key) {
  return typeof window.t === 'function' ? window.t(key) : key;
}

// Builds an element: attrs are set as properties (className, type, value, ...) or, for names with
// a dash, as attributes; children are nodes or texts.
function paramEl(tag, attrs, children) {
  var el = document.createElement(tag);
  if (attrs) {
    Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null) return;
      if (k.indexOf('-') >= 0) el.setAttribute(k, String(v));
      else el[k] = v;
    });
  }
  (children || []).forEach(function (c) {
    if (c === null || c === undefined) return;
    el.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  });
  return el;
}

// A stored value as the text of a field: 0 stays "0", absent is empty.
function paramValueText(v) {
  if (v === undefined || v === null) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function paramGroup(id, key, labelKey, control) {
  control.id = 'param-' + key + '-' + id;
  return paramEl('div', { className: 'form-group param-group' }, [
    paramEl('label', { htmlFor: control.id, textContent: paramText(labelKey) }),
    control,
  ]);
}

// A field that belongs to the parameter: class "param-field", data-field = its key; each change
// writes the cards into the JSON text.
function paramField(tag, key, attrs) {
  var el = paramEl(tag, attrs);
  el.classList.add('param-field');
  el.setAttribute('data-field', key);
  el.addEventListener('change', syncVisualToJson);
  return el;
}

function paramNumberField(key, value, step) {
  var el = paramField('input', key, { type: 'number', placeholder: key.indexOf('min') === 0 ? 'Min' : 'Max' });
  if (step) el.step = step;
  el.value = paramValueText(value);
  return el;
}

function paramEnumRow(id, value) {
  var input = paramEl('input', { type: 'text', className: 'enum-value', value: paramValueText(value) });
  input.addEventListener('change', syncVisualToJson);
  var remove = paramEl('button', { type: 'button', className: 'btn-small param-remove-enum', title: '✕', textContent: '✕' });
  var row = paramEl('div', { className: 'enum-row' }, [input, remove]);
  remove.addEventListener('click', function () { row.remove(); syncVisualToJson(); });
  return row;
}

// The fields that depend on the parameter's type, as a fragment.
function generateTypeSpecificFields(id, param) {
  param = param || {};
  var frag = document.createDocumentFragment();
  var type = param.type;
  if (type === 'number' || type === 'integer') {
    var step = type === 'number' ? '0.01' : '1';
    frag.appendChild(paramEl('div', { className: 'form-row' }, [
      paramGroup(id, 'minimum', 'params.min_value', paramNumberField('minimum', param.minimum, step)),
      paramGroup(id, 'maximum', 'params.max_value', paramNumberField('maximum', param.maximum, step)),
    ]));
  } else if (type === 'array') {
    frag.appendChild(paramEl('div', { className: 'form-row' }, [
      paramGroup(id, 'minItems', 'params.min_items', paramNumberField('minItems', param.minItems)),
      paramGroup(id, 'maxItems', 'params.max_items', paramNumberField('maxItems', param.maxItems)),
    ]));
  } else if (type === 'boolean') {
    // nothing more
  } else {
    // "string", and any type the editor does not offer, which shows as String
    frag.appendChild(paramEl('div', { className: 'form-row' }, [
      paramGroup(id, 'minLength', 'params.min_length', paramNumberField('minLength', param.minLength)),
      paramGroup(id, 'maxLength', 'params.max_length', paramNumberField('maxLength', param.maxLength)),
    ]));
    var pattern = paramField('input', 'pattern', { type: 'text', placeholder: '^[A-Z]+$', value: paramValueText(param.pattern) });
    frag.appendChild(paramGroup(id, 'pattern', 'params.pattern', pattern));
    var list = paramEl('div', { id: 'enum-' + id, className: 'enum-list' });
    if (Array.isArray(param.enum)) param.enum.forEach(function (v) { list.appendChild(paramEnumRow(id, v)); });
    var add = paramEl('button', { type: 'button', className: 'btn-add-param param-add-enum', textContent: paramText('params.add_value') });
    add.addEventListener('click', function () { addEnumValue(id); });
    frag.appendChild(paramEl('div', { className: 'form-group param-group' }, [
      paramEl('label', { textContent: paramText('params.enum') }), list, add,
    ]));
  }
  return frag;
}

// Card number `id` built from `param`.
function createVisualParamHTML(id, param) {
  param = param || {};
  var name = paramField('input', 'name', { type: 'text', placeholder: paramText('params.name_placeholder'), value: paramValueText(param.name) });
  var type = paramField('select', 'type', {});
  var known = false;
  PARAM_TYPES.forEach(function (t) {
    var opt = paramEl('option', { value: t.value, textContent: t.label });
    if (t.value === param.type) { opt.selected = true; known = true; }
    type.appendChild(opt);
  });
  if (!known) type.selectedIndex = 0;
  // A type change rebuilds the type's fields (which then write the JSON text).
  type.removeEventListener('change', syncVisualToJson);
  type.addEventListener('change', function () { onTypeChange(id); });
  var remove = paramEl('button', { type: 'button', className: 'btn-close param-remove', title: '✕', textContent: '✕' });
  remove.addEventListener('click', function () { removeVisualParameter(id); });

  var description = paramField('textarea', 'description', { rows: 2, placeholder: paramText('params.description_placeholder') });
  description.value = paramValueText(param.description);
  var required = paramField('input', 'required', { type: 'checkbox', checked: param.required === true });
  required.id = 'param-required-' + id;
  var defaultValue = paramField('input', 'default_value', { type: 'text', placeholder: paramText('params.default_placeholder'), value: paramValueText(param.default_value) });

  var specific = paramEl('div', { id: 'type-specific-' + id, className: 'param-type-specific' });
  specific.appendChild(generateTypeSpecificFields(id, param));

  return paramEl('div', { id: 'visual-param-' + id, className: 'visual-param-item' }, [
    paramEl('div', { className: 'visual-param-header' }, [
      paramEl('span', { className: 'visual-param-number', textContent: '#' + id }),
      paramGroup(id, 'name', 'params.name', name),
      paramGroup(id, 'type', 'params.type', type),
      remove,
    ]),
    paramEl('div', { className: 'visual-param-body' }, [
      paramGroup(id, 'description', 'params.description', description),
      paramEl('div', { className: 'form-row' }, [
        paramEl('div', { className: 'checkbox-group' }, [
          required, paramEl('label', { htmlFor: required.id, textContent: paramText('params.required') }),
        ]),
        paramGroup(id, 'default_value', 'params.default', defaultValue),
      ]),
      specific,
    ]),
  ]);
}

function addVisualParameter(param) {
  var list = document.getElementById('parametersList');
  if (!list) return;
  list.appendChild(createVisualParamHTML(parameterCounter, param && typeof param === 'object' ? param : {}));
  parameterCounter++;
}

function onTypeChange(id) {
  var param = collectSingleParameter(id);
  var block = document.getElementById('type-specific-' + id);
  if (!param || !block) return;
  var card = document.getElementById('visual-param-' + id);
  param.type = card.querySelector('select[data-field="type"]').value;
  block.textContent = '';
  block.appendChild(generateTypeSpecificFields(id, param));
  syncVisualToJson();
}

function removeVisualParameter(id) {
  var card = document.getElementById('visual-param-' + id);
  if (card) card.remove();
  syncVisualToJson();
}

function addEnumValue(id) {
  var list = document.getElementById('enum-' + id);
  if (list) list.appendChild(paramEnumRow(id, ''));
}

// One card as a parameter object, keys in the order of the card's fields; none when there is no
// such card.
function collectSingleParameter(id) {
  var card = document.getElementById('visual-param-' + id);
  if (!card) return null;
  var param = {};
  card.querySelectorAll('.param-field').forEach(function (f) {
    var key = f.getAttribute('data-field');
    if (f.type === 'checkbox') {
      param[key] = f.checked;
    } else if (f.type === 'number') {
      var text = f.value.trim();
      if (text === '') return;
      var n = PARAM_INTEGER_KEYS[key] ? parseInt(text, 10) : parseFloat(text);
      if (!isNaN(n)) param[key] = n;
    } else {
      var v = f.value.trim();
      if (v !== '') param[key] = v;
    }
  });
  var list = card.querySelector('[id^="enum-"]');
  if (list) {
    var values = [];
    list.querySelectorAll('.enum-value').forEach(function (e) {
      var v = e.value.trim();
      if (v !== '') values.push(v);
    });
    if (values.length) param.enum = values;
  }
  return param;
}

function syncVisualToJson() {
  var list = document.getElementById('parametersList');
  var json = document.getElementById('parametersJson');
  if (!list || !json) return;
  var params = [];
  list.querySelectorAll('.visual-param-item').forEach(function (card) {
    var p = collectSingleParameter(card.id.substring('visual-param-'.length));
    if (p && p.name) params.push(p);
  });
  json.value = JSON.stringify(params, null, 2);
}

function syncJsonToVisual() {
  var list = document.getElementById('parametersList');
  var json = document.getElementById('parametersJson');
  if (!list || !json) return;
  var text = json.value.trim();
  list.textContent = '';
  parameterCounter = 0;
  if (text === '') return;
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    console.warn('Erro ao parsear JSON de parâmetros:', e.message);
    return;
  }
  if (Array.isArray(parsed)) parsed.forEach(function (p) { addVisualParameter(p); });
}

function switchParamTab(event, tab) {
  currentParamTab = tab === 'json' ? 'json' : 'visual';
  var button = event && event.currentTarget && event.currentTarget.classList ? event.currentTarget
    : (event && event.target && event.target.closest ? event.target.closest('.param-tab') : null);
  document.querySelectorAll('.param-tab').forEach(function (b) { b.classList.remove('active'); });
  if (button) button.classList.add('active');
  else {
    var tabs = document.querySelectorAll('.param-tab');
    var i = currentParamTab === 'json' ? 1 : 0;
    if (tabs[i]) tabs[i].classList.add('active');
  }
  document.querySelectorAll('.param-editor-content').forEach(function (p) { p.classList.remove('active'); });
  var panel = document.getElementById(currentParamTab === 'json' ? 'jsonParamEditor' : 'visualParamEditor');
  if (panel) panel.classList.add('active');
  if (currentParamTab === 'visual') syncJsonToVisual(); else syncVisualToJson();
}

// The list to save: the JSON text parsed (empty text is an empty list). Text that does not parse
// throws, so the caller's save stops before anything is sent.
function collectParameters() {
  var json = document.getElementById('parametersJson');
  var text = json ? json.value.trim() : '';
  if (text === '') return [];
  try {
    return JSON.parse(text);
  } catch (e) {
    console.warn('Erro ao parsear parâmetros JSON:', e.message);
    throw new Error('JSON de parâmetros inválido: ' + e.message);
  }
}

// Optional wiring for pages that carry the editor's markup with data attributes (see the top).
function bindParamEditor() {
  document.querySelectorAll('.param-tab[data-param-tab]').forEach(function (b) {
    b.addEventListener('click', function (ev) { switchParamTab(ev, b.getAttribute('data-param-tab')); });
  });
  var add = document.querySelector('[data-param-add]');
  if (add) add.addEventListener('click', function () { addVisualParameter(); });
  var json = document.getElementById('parametersJson');
  if (json) json.addEventListener('blur', syncJsonToVisual);
}
