package main

// Go scripts: the script's code is the body of Execute in a fixed source template that binds the
// 68 names of the script API; a fresh interpreter compiles and runs each script.

import (
	"errors"
	"fmt"
	"go/ast"
	"go/parser"
	"go/token"
	"math/big"
	"os"
	"reflect"
	"strings"

	"github.com/traefik/yaegi/interp"
)

// scriptSymbols holds the standard packages a Go script can reach: fmt and time.
var scriptSymbols = map[string]map[string]reflect.Value{}

// The script API package's import path (scripts never write it; only its last element matters).
const apiImportPath = "brevandor/scripthost/api"

// The API's names by group, in the template's order, with the group's comment heading.
var apiGroups = []struct {
	heading string
	names   []string
}{
	{"Sistema/Debug", []string{"GetParam", "GetParamDefault", "DBQuery", "DBQueryOne", "DBExec", "HTTPGet", "HTTPPost", "Log"}},
	{"Data/Tempo", []string{"Now", "NowMS", "NowISO", "ParseDate", "FormatDate", "DateAddDays", "DateAddMonths", "DateDiff", "Year", "Month", "Day"}},
	{"Conversão", []string{"ToFloat", "ToInt", "ToStr", "ToBool"}},
	{"JSON", []string{"ToJSON", "FromJSON"}},
	{"String", []string{"Trim", "TrimLeft", "TrimRight", "Upper", "Lower", "Contains", "StartsWith", "EndsWith", "Replace", "Split", "Join", "JoinAny", "Substring", "PadLeft", "PadRight", "Length", "Match"}},
	{"Array/Lista", []string{"Len", "First", "FirstMap", "Last", "LastMap", "Sum", "SumSimple", "Avg", "AvgSimple", "MinVal", "MaxVal", "Count", "GroupBy", "SortBy", "Filter", "Unique", "UniqueSimple", "Pluck", "Find", "IndexOf"}},
	{"Math", []string{"Abs", "Round", "Floor", "Ceil", "Min", "Max"}},
}

// The template around the script's code: the code starts on line 104.
var templateHead, templateTail = buildTemplate()

const insertionPoint = "%s"

func buildTemplate() (string, string) {
	var b strings.Builder
	b.WriteString("\npackage main\n\nimport (\n\t\"fmt\"\n\t\"time\"\n\t\"" + apiImportPath + "\"\n)\n\n")
	b.WriteString("func Execute() (map[string]interface{}, error) {\n")
	b.WriteString("\t// Aliases para funções da API\n")
	for i, g := range apiGroups {
		if i > 0 {
			b.WriteString("\n")
		}
		b.WriteString("\t// " + g.heading + "\n")
		for _, n := range g.names {
			b.WriteString("\t" + n + " := api." + n + "\n")
		}
	}
	b.WriteString("\n\t// Evita erro de variável não usada\n")
	for _, g := range apiGroups {
		blanks := strings.Repeat("_, ", len(g.names))
		b.WriteString("\t" + blanks[:len(blanks)-2] + " = " + strings.Join(g.names, ", ") + "\n")
	}
	b.WriteString("\n\t// Código do usuário\n\t" + insertionPoint + "\n}\n")
	t := b.String()
	at := strings.Index(t, insertionPoint)
	return t[:at], t[at+len(insertionPoint):]
}

// goScriptSource is the template filled with the code, exactly as given.
func goScriptSource(code string) string { return templateHead + code + templateTail }

// refuseGoStatements finds a `go` statement anywhere in the source: a goroutine the script starts
// would end the worker uncaught if it panicked. Sources that do not parse are left to the
// interpreter, which reports their errors in its own words.
func refuseGoStatements(src string) error {
	fset := token.NewFileSet()
	f, err := parser.ParseFile(fset, "", src, parser.SkipObjectResolution)
	if err != nil {
		return nil
	}
	var found error
	ast.Inspect(f, func(n ast.Node) bool {
		if found != nil {
			return false
		}
		if g, ok := n.(*ast.GoStmt); ok {
			p := fset.Position(g.Pos())
			found = fmt.Errorf("%d:%d: instruções go não são permitidas em scripts", p.Line, p.Column)
		}
		return true
	})
	return found
}

type executeFunc = func() (map[string]interface{}, error)

func runGo(h *host, r *run) (wireValue, error) {
	pv, err := r.params.value(goSink{})
	if err != nil {
		return nil, fmt.Errorf("parâmetros ilegíveis: %v", err)
	}
	params, _ := pv.(map[string]interface{})
	if vars, ok := params["__vars"].(map[string]interface{}); ok {
		texts := make(map[string]string, len(vars))
		for k, v := range vars {
			texts[k] = fmt.Sprint(v)
		}
		params["__vars"] = texts
	}

	i := interp.New(interp.Options{Stdin: strings.NewReader(""), Stdout: os.Stdout, Stderr: os.Stderr})
	if err := i.Use(scriptSymbols); err != nil {
		return nil, fmt.Errorf("erro ao carregar stdlib: %v", err)
	}
	if err := i.Use(interp.Exports{apiImportPath + "/api": apiTable(h, params)}); err != nil {
		return nil, fmt.Errorf("erro ao exportar símbolos: %v", err)
	}
	src := goScriptSource(r.code)
	if err := refuseGoStatements(src); err != nil {
		return nil, fmt.Errorf("erro ao compilar script Go: %v", err)
	}
	if _, err := i.Eval(src); err != nil {
		return nil, fmt.Errorf("erro ao compilar script Go: %v", err)
	}
	v, err := i.Eval("main.Execute")
	if err != nil {
		return nil, fmt.Errorf("erro ao encontrar função Execute: %v", err)
	}
	fn, ok := v.Interface().(executeFunc)
	if !ok {
		return nil, fmt.Errorf("type assertion failed: função Execute tem assinatura incorreta")
	}
	result, err := callExecute(fn)
	if err != nil {
		return nil, err
	}
	if result == nil {
		return nil, nil
	}
	return goValue{result}, nil
}

// callExecute runs the script; a panic inside it becomes the run's fault error. The text of an
// error the script returns is taken here too: its Error method is the script's code and may panic.
func callExecute(fn executeFunc) (result map[string]interface{}, err error) {
	defer func() {
		if p := recover(); p != nil {
			result, err = nil, fmt.Errorf("panic no script Go: %v", p)
		}
	}()
	result, err = fn()
	if err != nil {
		return nil, hostError(err.Error())
	}
	return result, nil
}

// ---- the API table of one run

func apiTable(h *host, params map[string]interface{}) map[string]reflect.Value {
	lib := func(name string, args ...interface{}) interface{} {
		v, err := h.call("lib."+name, args, goSink{})
		if err != nil {
			panic(err.Error())
		}
		return v
	}
	db := func(op, ds, sql string, args []interface{}) (interface{}, error) {
		all := make([]interface{}, 0, len(args)+2)
		all = append(all, ds, sql)
		all = append(all, args...)
		return h.call(op, all, goSink{})
	}
	// A value that cannot reach the agent (nested past the limit, or holding itself) is one JSON
	// cannot hold either.
	toJSON := func(v interface{}) string {
		r, err := h.call("lib.ToJSON", []interface{}{v}, goSink{})
		if errors.Is(err, errTooDeep) {
			return "{}"
		}
		if err != nil {
			panic(err.Error())
		}
		return asText(r)
	}
	t := map[string]reflect.Value{
		"GetParam": reflect.ValueOf(func(name string) interface{} { return params[name] }),
		"GetParamDefault": reflect.ValueOf(func(name string, def interface{}) interface{} {
			if v, ok := params[name]; ok {
				return v
			}
			return def
		}),
		"DBQuery": reflect.ValueOf(func(ds, sql string, args ...interface{}) ([]map[string]interface{}, error) {
			v, err := db("DBQuery", ds, sql, args)
			if err != nil {
				return nil, err
			}
			return asRows(v), nil
		}),
		"DBQueryOne": reflect.ValueOf(func(ds, sql string, args ...interface{}) (map[string]interface{}, error) {
			v, err := db("DBQueryOne", ds, sql, args)
			if err != nil {
				return nil, err
			}
			return asRow(v), nil
		}),
		"DBExec": reflect.ValueOf(func(ds, sql string, args ...interface{}) (int64, error) {
			v, err := db("DBExec", ds, sql, args)
			if err != nil {
				return 0, err
			}
			return asInt(v), nil
		}),
		"HTTPGet": reflect.ValueOf(func(url string) (string, error) {
			v, err := h.call("HTTPGet", []interface{}{url, nil}, goSink{})
			if err != nil {
				return "", err
			}
			return asText(v), nil
		}),
		"HTTPPost": reflect.ValueOf(func(url string, body interface{}) (string, error) {
			v, err := h.call("HTTPPost", []interface{}{url, nil, body}, goSink{})
			if err != nil {
				return "", err
			}
			return asText(v), nil
		}),
		"Log": reflect.ValueOf(func(msg string) { _, _ = h.call("Log", []interface{}{msg}, goSink{}) }),

		"Now":           reflect.ValueOf(func() int64 { return asInt(lib("Now")) }),
		"NowMS":         reflect.ValueOf(func() int64 { return asInt(lib("NowMS")) }),
		"NowISO":        reflect.ValueOf(func() string { return asText(lib("NowISO")) }),
		"ParseDate":     reflect.ValueOf(func(s string) int64 { return asInt(lib("ParseDate", s)) }),
		"FormatDate":    reflect.ValueOf(func(ts int64, f string) string { return asText(lib("FormatDate", ts, f)) }),
		"DateAddDays":   reflect.ValueOf(func(ts, n int64) int64 { return asInt(lib("DateAddDays", ts, n)) }),
		"DateAddMonths": reflect.ValueOf(func(ts, n int64) int64 { return asInt(lib("DateAddMonths", ts, n)) }),
		"DateDiff":      reflect.ValueOf(func(a, b int64) int64 { return asInt(lib("DateDiff", a, b)) }),
		"Year":          reflect.ValueOf(func(ts int64) int64 { return asInt(lib("Year", ts)) }),
		"Month":         reflect.ValueOf(func(ts int64) int64 { return asInt(lib("Month", ts)) }),
		"Day":           reflect.ValueOf(func(ts int64) int64 { return asInt(lib("Day", ts)) }),

		"ToFloat":  reflect.ValueOf(func(v interface{}) float64 { return asFloat(lib("ToFloat", v)) }),
		"ToInt":    reflect.ValueOf(func(v interface{}) int64 { return asInt(lib("ToInt", v)) }),
		"ToStr":    reflect.ValueOf(func(v interface{}) string { return asText(lib("ToStr", v)) }),
		"ToBool":   reflect.ValueOf(func(v interface{}) bool { return asBool(lib("ToBool", v)) }),
		"ToJSON":   reflect.ValueOf(toJSON),
		"FromJSON": reflect.ValueOf(func(s string) interface{} { return lib("FromJSON", s) }),

		"Trim":       reflect.ValueOf(func(s string) string { return asText(lib("Trim", s)) }),
		"TrimLeft":   reflect.ValueOf(func(s string) string { return asText(lib("TrimLeft", s)) }),
		"TrimRight":  reflect.ValueOf(func(s string) string { return asText(lib("TrimRight", s)) }),
		"Upper":      reflect.ValueOf(func(s string) string { return asText(lib("Upper", s)) }),
		"Lower":      reflect.ValueOf(func(s string) string { return asText(lib("Lower", s)) }),
		"Contains":   reflect.ValueOf(func(s, p string) bool { return asBool(lib("Contains", s, p)) }),
		"StartsWith": reflect.ValueOf(func(s, p string) bool { return asBool(lib("StartsWith", s, p)) }),
		"EndsWith":   reflect.ValueOf(func(s, p string) bool { return asBool(lib("EndsWith", s, p)) }),
		"Replace":    reflect.ValueOf(func(s, o, n string) string { return asText(lib("Replace", s, o, n)) }),
		"Split":      reflect.ValueOf(func(s, sep string) []string { return asTexts(lib("Split", s, sep)) }),
		"Join":       reflect.ValueOf(func(l []string, sep string) string { return asText(lib("Join", l, sep)) }),
		"JoinAny":    reflect.ValueOf(func(l []interface{}, sep string) string { return asText(lib("JoinAny", l, sep)) }),
		"Substring":  reflect.ValueOf(func(s string, a, b int64) string { return asText(lib("Substring", s, a, b)) }),
		"PadLeft":    reflect.ValueOf(func(s string, w int64, p string) string { return asText(lib("PadLeft", s, w, p)) }),
		"PadRight":   reflect.ValueOf(func(s string, w int64, p string) string { return asText(lib("PadRight", s, w, p)) }),
		"Length":     reflect.ValueOf(func(s string) int64 { return asInt(lib("Length", s)) }),
		"Match":      reflect.ValueOf(func(s, p string) bool { return asBool(lib("Match", s, p)) }),

		"Len":       reflect.ValueOf(func(v interface{}) int64 { return asInt(lib("Len", v)) }),
		"First":     reflect.ValueOf(func(l []interface{}) interface{} { return lib("First", l) }),
		"FirstMap":  reflect.ValueOf(func(r []map[string]interface{}) map[string]interface{} { return asRow(lib("FirstMap", r)) }),
		"Last":      reflect.ValueOf(func(l []interface{}) interface{} { return lib("Last", l) }),
		"LastMap":   reflect.ValueOf(func(r []map[string]interface{}) map[string]interface{} { return asRow(lib("LastMap", r)) }),
		"Sum":       reflect.ValueOf(func(r []map[string]interface{}, k string) float64 { return asFloat(lib("Sum", r, k)) }),
		"SumSimple": reflect.ValueOf(func(l []interface{}) float64 { return asFloat(lib("SumSimple", l)) }),
		"Avg":       reflect.ValueOf(func(r []map[string]interface{}, k string) float64 { return asFloat(lib("Avg", r, k)) }),
		"AvgSimple": reflect.ValueOf(func(l []interface{}) float64 { return asFloat(lib("AvgSimple", l)) }),
		"MinVal":    reflect.ValueOf(func(r []map[string]interface{}, k string) float64 { return asFloat(lib("MinVal", r, k)) }),
		"MaxVal":    reflect.ValueOf(func(r []map[string]interface{}, k string) float64 { return asFloat(lib("MaxVal", r, k)) }),
		"Count":     reflect.ValueOf(func(r []map[string]interface{}, k string, v interface{}) int64 { return asInt(lib("Count", r, k, v)) }),
		"GroupBy": reflect.ValueOf(func(r []map[string]interface{}, k string) map[string][]map[string]interface{} {
			return asGroups(lib("GroupBy", r, k))
		}),
		"SortBy": reflect.ValueOf(func(r []map[string]interface{}, k, o string) []map[string]interface{} {
			return asRows(lib("SortBy", r, k, o))
		}),
		"Filter": reflect.ValueOf(func(r []map[string]interface{}, k, op string, v interface{}) []map[string]interface{} {
			return asRows(lib("Filter", r, k, op, v))
		}),
		"Unique": reflect.ValueOf(func(r []map[string]interface{}, k string) []map[string]interface{} {
			return asRows(lib("Unique", r, k))
		}),
		"UniqueSimple": reflect.ValueOf(func(l []interface{}) []interface{} { return asList(lib("UniqueSimple", l)) }),
		"Pluck":        reflect.ValueOf(func(r []map[string]interface{}, k string) []interface{} { return asList(lib("Pluck", r, k)) }),
		"Find": reflect.ValueOf(func(r []map[string]interface{}, k string, v interface{}) map[string]interface{} {
			return asRow(lib("Find", r, k, v))
		}),
		"IndexOf": reflect.ValueOf(func(r []map[string]interface{}, k string, v interface{}) int64 { return asInt(lib("IndexOf", r, k, v)) }),

		"Abs":   reflect.ValueOf(func(x float64) float64 { return asFloat(lib("Abs", x)) }),
		"Round": reflect.ValueOf(func(x float64, d int64) float64 { return asFloat(lib("Round", x, d)) }),
		"Floor": reflect.ValueOf(func(x float64) int64 { return asInt(lib("Floor", x)) }),
		"Ceil":  reflect.ValueOf(func(x float64) int64 { return asInt(lib("Ceil", x)) }),
		"Min":   reflect.ValueOf(func(a, b float64) float64 { return asFloat(lib("Min", a, b)) }),
		"Max":   reflect.ValueOf(func(a, b float64) float64 { return asFloat(lib("Max", a, b)) }),
	}
	return t
}

// ---- reading host answers as the API's Go types

func asInt(v interface{}) int64 {
	switch x := v.(type) {
	case int64:
		return x
	case uint64:
		return int64(x)
	case float64:
		return int64(x)
	case *big.Int:
		return x.Int64()
	}
	return 0
}

func asFloat(v interface{}) float64 {
	switch x := v.(type) {
	case float64:
		return x
	case int64:
		return float64(x)
	}
	return 0
}

func asText(v interface{}) string { s, _ := v.(string); return s }
func asBool(v interface{}) bool   { b, _ := v.(bool); return b }

func asTexts(v interface{}) []string {
	switch x := v.(type) {
	case []string:
		return x
	case []interface{}:
		out := make([]string, len(x))
		for i, it := range x {
			out[i], _ = it.(string)
		}
		return out
	}
	return nil
}

func asList(v interface{}) []interface{} {
	switch x := v.(type) {
	case []interface{}:
		return x
	case []string:
		out := make([]interface{}, len(x))
		for i, it := range x {
			out[i] = it
		}
		return out
	case []map[string]interface{}:
		out := make([]interface{}, len(x))
		for i, it := range x {
			out[i] = it
		}
		return out
	}
	return nil
}

func asRow(v interface{}) map[string]interface{} { m, _ := v.(map[string]interface{}); return m }

func asRows(v interface{}) []map[string]interface{} {
	switch x := v.(type) {
	case []map[string]interface{}:
		return x
	case []interface{}:
		out := make([]map[string]interface{}, 0, len(x))
		for _, it := range x {
			if m, ok := it.(map[string]interface{}); ok {
				out = append(out, m)
			}
		}
		return out
	}
	return nil
}

func asGroups(v interface{}) map[string][]map[string]interface{} {
	m, _ := v.(map[string]interface{})
	out := make(map[string][]map[string]interface{}, len(m))
	for k, g := range m {
		out[k] = asRows(g)
	}
	return out
}
