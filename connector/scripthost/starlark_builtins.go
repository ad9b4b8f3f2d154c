package main

// The 70 predeclared names of a Starlark run. Library builtins read their arguments by the family
// rules (positional only, neutral results when too few, printed forms for texts, 0 for numbers
// that are not numbers) and call the agent's library; the others work here.

import (
	"errors"
	"fmt"
	"math"
	"math/big"
	"strconv"
	"strings"

	"go.starlark.net/starlark"
)

type builtinFn = func(t *starlark.Thread, b *starlark.Builtin, args starlark.Tuple, kwargs []starlark.Tuple) (starlark.Value, error)

// The names in their table order.
var predeclaredOrder = []string{
	"GetParam", "DBQuery", "DBQueryOne", "DBExec", "HTTPGet", "HTTPPost",
	"CallFunction", "Log", "print", "len", "str", "int", "float",
	"True", "False", "None",
	"Now", "NowMS", "NowISO", "ParseDate", "FormatDate", "DateAddDays", "DateAddMonths", "DateDiff", "Year", "Month", "Day",
	"to_float", "to_int", "to_str", "to_bool", "to_json", "from_json",
	"trim", "trim_left", "trim_right", "upper", "lower", "contains", "starts_with", "ends_with", "replace", "split", "join",
	"substring", "pad_left", "pad_right", "length", "match",
	"first", "last", "sum", "avg", "min_val", "max_val", "count", "group_by", "sort_by", "filter", "unique", "pluck", "find", "index_of",
	"abs", "round", "floor", "ceil", "min", "max", "Fail",
}

// textArg: a string's own text, any other value's printed form.
func textArg(v starlark.Value) string {
	if s, ok := v.(starlark.String); ok {
		return string(s)
	}
	return v.String()
}

// items gives the elements of a list or tuple (nothing for other values).
func items(v starlark.Value) []starlark.Value {
	switch x := v.(type) {
	case *starlark.List:
		out := make([]starlark.Value, x.Len())
		for i := range out {
			out[i] = x.Index(i)
		}
		return out
	case starlark.Tuple:
		return x
	}
	return nil
}

// anyList converts the elements of a list or tuple for the library.
func anyList(v starlark.Value) []interface{} {
	els := items(v)
	out := make([]interface{}, len(els))
	for i, e := range els {
		out[i] = starlarkToGo(e)
	}
	return out
}

// dictRows keeps the dict elements of a list or tuple, as a row list.
func dictRows(v starlark.Value) rowList {
	var out rowList
	for _, e := range items(v) {
		if d, ok := e.(*starlark.Dict); ok {
			out = append(out, dictToRow(d))
		}
	}
	if out == nil {
		out = rowList{}
	}
	return out
}

func predeclared(h *host, params *ordRow) starlark.StringDict {
	lib := func(name string, args ...interface{}) (starlark.Value, error) {
		v, err := h.call("lib."+name, args, treeSink{})
		if err != nil {
			return nil, err
		}
		return goToStarlark(v), nil
	}
	// fixed: a builtin of the library that needs n positional arguments and gives `neutral` with
	// fewer.
	fixed := func(n int, neutral func() starlark.Value, call func(a starlark.Tuple) (starlark.Value, error)) builtinFn {
		return func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < n {
				return neutral(), nil
			}
			return call(a)
		}
	}
	// dated: a date builtin that reports too few arguments.
	dated := func(n int, msg string, call func(a starlark.Tuple) (starlark.Value, error)) builtinFn {
		return func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < n {
				return nil, errors.New(msg)
			}
			return call(a)
		}
	}
	emptyText := func() starlark.Value { return starlark.String("") }
	zeroF := func() starlark.Value { return starlark.Float(0) }
	zeroI := func() starlark.Value { return starlark.MakeInt(0) }
	falseV := func() starlark.Value { return starlark.False }
	noneV := func() starlark.Value { return starlark.None }
	emptyList := func() starlark.Value { return starlark.NewList(nil) }
	emptyDict := func() starlark.Value { return starlark.NewDict(0) }
	i64 := starlarkToInt64
	f64 := starlarkToFloat64

	dbCall := func(op string) builtinFn {
		return func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < 2 {
				return nil, fmt.Errorf("%s requer pelo menos 2 argumentos: datasource, query", op)
			}
			ds, ok := a[0].(starlark.String)
			if !ok {
				return nil, errors.New("datasource deve ser string")
			}
			q, ok := a[1].(starlark.String)
			if !ok {
				return nil, errors.New("query deve ser string")
			}
			args := []interface{}{string(ds), string(q)}
			for _, v := range a[2:] {
				args = append(args, starlarkToGo(v))
			}
			v, err := h.call(op, args, treeSink{})
			if err != nil {
				return nil, err
			}
			return goToStarlark(v), nil
		}
	}

	fns := map[string]builtinFn{
		"GetParam": func(_ *starlark.Thread, b *starlark.Builtin, a starlark.Tuple, kw []starlark.Tuple) (starlark.Value, error) {
			var key string
			if err := starlark.UnpackArgs(b.Name(), a, kw, "key", &key); err != nil {
				return nil, err
			}
			if params != nil {
				for i, k := range params.keys {
					if k == key {
						return goToStarlark(params.vals[i]), nil
					}
				}
			}
			return starlark.None, nil
		},
		"DBQuery":    dbCall("DBQuery"),
		"DBQueryOne": dbCall("DBQueryOne"),
		"DBExec":     dbCall("DBExec"),
		"HTTPGet": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < 1 {
				return nil, errors.New("HTTPGet requer pelo menos 1 argumento: url, [headers]")
			}
			url, ok := a[0].(starlark.String)
			if !ok {
				return nil, errors.New("url deve ser string")
			}
			var headers interface{}
			if len(a) > 1 {
				headers = extractStarlarkHeaders(a[1])
			}
			v, err := h.call("HTTPGet", []interface{}{string(url), headers}, treeSink{})
			if err != nil {
				return nil, err
			}
			return goToStarlark(v), nil
		},
		"HTTPPost": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < 2 {
				return nil, errors.New("HTTPPost requer pelo menos 2 argumentos: url, data, [headers]")
			}
			url, ok := a[0].(starlark.String)
			if !ok {
				return nil, errors.New("url deve ser string")
			}
			body, ok := a[1].(starlark.String)
			if !ok {
				js, err := starlarkToJSONString(a[1])
				if err != nil {
					return nil, fmt.Errorf("erro ao serializar data: %v", err)
				}
				body = starlark.String(js)
			}
			var headers interface{}
			if len(a) > 2 {
				headers = extractStarlarkHeaders(a[2])
			}
			v, err := h.call("HTTPPost", []interface{}{string(url), headers, string(body)}, treeSink{})
			if err != nil {
				return nil, err
			}
			return goToStarlark(v), nil
		},
		"CallFunction": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < 1 {
				return nil, errors.New("CallFunction requer pelo menos 1 argumento: name, [params]")
			}
			name, ok := a[0].(starlark.String)
			if !ok {
				return nil, errors.New("name deve ser string")
			}
			var args interface{} = &ordRow{}
			if len(a) > 1 {
				if r, ok := starlarkToGo(a[1]).(*ordRow); ok {
					args = r
				}
			}
			v, err := h.call("CallFunction", []interface{}{string(name), args}, treeSink{})
			if err != nil {
				return nil, err
			}
			if v == nil {
				return starlark.NewDict(0), nil
			}
			return goToStarlark(v), nil
		},
		"Log": func(_ *starlark.Thread, b *starlark.Builtin, a starlark.Tuple, kw []starlark.Tuple) (starlark.Value, error) {
			var msg string
			if err := starlark.UnpackArgs(b.Name(), a, kw, "msg", &msg); err != nil {
				return nil, err
			}
			_, _ = h.call("Log", []interface{}{msg}, treeSink{})
			return starlark.None, nil
		},
		"print": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			parts := make([]string, len(a))
			for i, v := range a {
				parts[i] = textArg(v)
			}
			_, _ = h.call("Log", []interface{}{strings.Join(parts, " ")}, treeSink{})
			return starlark.None, nil
		},
		"len": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) != 1 {
				return nil, errors.New("len() requer exatamente 1 argumento")
			}
			switch x := a[0].(type) {
			case starlark.String:
				return starlark.MakeInt(len(x)), nil
			case *starlark.List:
				return starlark.MakeInt(x.Len()), nil
			case starlark.Tuple:
				return starlark.MakeInt(x.Len()), nil
			case *starlark.Dict:
				return starlark.MakeInt(x.Len()), nil
			}
			return nil, fmt.Errorf("objeto de tipo '%s' não tem len()", a[0].Type())
		},
		"str": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) != 1 {
				return nil, errors.New("str() requer exatamente 1 argumento")
			}
			return starlark.String(textArg(a[0])), nil
		},
		"int": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) != 1 {
				return nil, errors.New("int() requer exatamente 1 argumento")
			}
			return toStarInt(a[0])
		},
		"float": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) != 1 {
				return nil, errors.New("float() requer exatamente 1 argumento")
			}
			return toStarFloat(a[0])
		},

		"Now": func(*starlark.Thread, *starlark.Builtin, starlark.Tuple, []starlark.Tuple) (starlark.Value, error) {
			return lib("Now")
		},
		"NowMS": func(*starlark.Thread, *starlark.Builtin, starlark.Tuple, []starlark.Tuple) (starlark.Value, error) {
			return lib("NowMS")
		},
		"NowISO": func(*starlark.Thread, *starlark.Builtin, starlark.Tuple, []starlark.Tuple) (starlark.Value, error) {
			return lib("NowISO")
		},
		"ParseDate": func(_ *starlark.Thread, b *starlark.Builtin, a starlark.Tuple, kw []starlark.Tuple) (starlark.Value, error) {
			var s string
			if err := starlark.UnpackArgs(b.Name(), a, kw, "str", &s); err != nil {
				return nil, err
			}
			return lib("ParseDate", s)
		},
		"FormatDate": dated(2, "FormatDate requer 2 argumentos: ts, format", func(a starlark.Tuple) (starlark.Value, error) {
			return lib("FormatDate", i64(a[0]), textArg(a[1]))
		}),
		"DateAddDays": dated(2, "DateAddDays requer 2 argumentos: ts, n", func(a starlark.Tuple) (starlark.Value, error) {
			return lib("DateAddDays", i64(a[0]), i64(a[1]))
		}),
		"DateAddMonths": dated(2, "DateAddMonths requer 2 argumentos: ts, n", func(a starlark.Tuple) (starlark.Value, error) {
			return lib("DateAddMonths", i64(a[0]), i64(a[1]))
		}),
		"DateDiff": dated(2, "DateDiff requer 2 argumentos: ts1, ts2", func(a starlark.Tuple) (starlark.Value, error) {
			return lib("DateDiff", i64(a[0]), i64(a[1]))
		}),
		"Year":  dated(1, "Year requer 1 argumento: ts", func(a starlark.Tuple) (starlark.Value, error) { return lib("Year", i64(a[0])) }),
		"Month": dated(1, "Month requer 1 argumento: ts", func(a starlark.Tuple) (starlark.Value, error) { return lib("Month", i64(a[0])) }),
		"Day":   dated(1, "Day requer 1 argumento: ts", func(a starlark.Tuple) (starlark.Value, error) { return lib("Day", i64(a[0])) }),

		"to_float": fixed(1, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("ToFloat", starlarkToGo(a[0])) }),
		"to_int":   fixed(1, zeroI, func(a starlark.Tuple) (starlark.Value, error) { return lib("ToInt", starlarkToGo(a[0])) }),
		"to_str":   fixed(1, emptyText, func(a starlark.Tuple) (starlark.Value, error) { return lib("ToStr", starlarkToGo(a[0])) }),
		"to_bool":  fixed(1, falseV, func(a starlark.Tuple) (starlark.Value, error) { return lib("ToBool", starlarkToGo(a[0])) }),
		"to_json": fixed(1, func() starlark.Value { return starlark.String("null") }, func(a starlark.Tuple) (starlark.Value, error) {
			js, err := starlarkToJSONString(a[0])
			if err != nil {
				return starlark.String("{}"), nil
			}
			return starlark.String(js), nil
		}),
		"from_json": fixed(1, noneV, func(a starlark.Tuple) (starlark.Value, error) {
			s, ok := a[0].(starlark.String)
			if !ok {
				return starlark.None, nil
			}
			return lib("FromJSON", string(s))
		}),

		"trim":        fixed(1, emptyText, func(a starlark.Tuple) (starlark.Value, error) { return lib("Trim", textArg(a[0])) }),
		"trim_left":   fixed(1, emptyText, func(a starlark.Tuple) (starlark.Value, error) { return lib("TrimLeft", textArg(a[0])) }),
		"trim_right":  fixed(1, emptyText, func(a starlark.Tuple) (starlark.Value, error) { return lib("TrimRight", textArg(a[0])) }),
		"upper":       fixed(1, emptyText, func(a starlark.Tuple) (starlark.Value, error) { return lib("Upper", textArg(a[0])) }),
		"lower":       fixed(1, emptyText, func(a starlark.Tuple) (starlark.Value, error) { return lib("Lower", textArg(a[0])) }),
		"contains":    fixed(2, falseV, func(a starlark.Tuple) (starlark.Value, error) { return lib("Contains", textArg(a[0]), textArg(a[1])) }),
		"starts_with": fixed(2, falseV, func(a starlark.Tuple) (starlark.Value, error) { return lib("StartsWith", textArg(a[0]), textArg(a[1])) }),
		"ends_with":   fixed(2, falseV, func(a starlark.Tuple) (starlark.Value, error) { return lib("EndsWith", textArg(a[0]), textArg(a[1])) }),
		"replace": fixed(3, emptyText, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("Replace", textArg(a[0]), textArg(a[1]), textArg(a[2]))
		}),
		"split": fixed(2, emptyList, func(a starlark.Tuple) (starlark.Value, error) { return lib("Split", textArg(a[0]), textArg(a[1])) }),
		"join": fixed(2, emptyText, func(a starlark.Tuple) (starlark.Value, error) {
			if _, ok := a[0].(*starlark.List); !ok {
				return starlark.String(""), nil
			}
			return lib("JoinAny", anyList(a[0]), textArg(a[1]))
		}),
		"substring": fixed(3, emptyText, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("Substring", textArg(a[0]), i64(a[1]), i64(a[2]))
		}),
		"pad_left": fixed(3, emptyText, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("PadLeft", textArg(a[0]), i64(a[1]), textArg(a[2]))
		}),
		"pad_right": fixed(3, emptyText, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("PadRight", textArg(a[0]), i64(a[1]), textArg(a[2]))
		}),
		"length": fixed(1, zeroI, func(a starlark.Tuple) (starlark.Value, error) { return lib("Length", textArg(a[0])) }),
		"match":  fixed(2, falseV, func(a starlark.Tuple) (starlark.Value, error) { return lib("Match", textArg(a[0]), textArg(a[1])) }),

		"first": fixed(1, noneV, func(a starlark.Tuple) (starlark.Value, error) {
			if l, ok := a[0].(*starlark.List); ok && l.Len() > 0 {
				return l.Index(0), nil
			}
			return starlark.None, nil
		}),
		"last": fixed(1, noneV, func(a starlark.Tuple) (starlark.Value, error) {
			if l, ok := a[0].(*starlark.List); ok && l.Len() > 0 {
				return l.Index(l.Len() - 1), nil
			}
			return starlark.None, nil
		}),
		"sum": fixed(1, zeroF, func(a starlark.Tuple) (starlark.Value, error) {
			if len(a) < 2 || textArg(a[1]) == "" {
				return lib("SumSimple", anyList(a[0]))
			}
			return lib("Sum", dictRows(a[0]), textArg(a[1]))
		}),
		"avg": fixed(1, zeroF, func(a starlark.Tuple) (starlark.Value, error) {
			if len(a) < 2 || textArg(a[1]) == "" {
				return lib("AvgSimple", anyList(a[0]))
			}
			return lib("Avg", dictRows(a[0]), textArg(a[1]))
		}),
		"min_val": fixed(2, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("MinVal", dictRows(a[0]), textArg(a[1])) }),
		"max_val": fixed(2, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("MaxVal", dictRows(a[0]), textArg(a[1])) }),
		"count": fixed(3, zeroI, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("Count", dictRows(a[0]), textArg(a[1]), starlarkToGo(a[2]))
		}),
		"group_by": fixed(2, emptyDict, func(a starlark.Tuple) (starlark.Value, error) { return lib("GroupBy", dictRows(a[0]), textArg(a[1])) }),
		"sort_by": fixed(2, emptyList, func(a starlark.Tuple) (starlark.Value, error) {
			order := "asc"
			if len(a) > 2 {
				order = textArg(a[2])
			}
			return lib("SortBy", dictRows(a[0]), textArg(a[1]), order)
		}),
		"filter": fixed(4, emptyList, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("Filter", dictRows(a[0]), textArg(a[1]), textArg(a[2]), starlarkToGo(a[3]))
		}),
		"unique": fixed(1, emptyList, func(a starlark.Tuple) (starlark.Value, error) {
			if len(a) < 2 {
				switch a[0].(type) {
				case *starlark.List, starlark.Tuple:
					return lib("UniqueSimple", anyList(a[0]))
				}
				return goToStarlark(starlarkToGo(a[0])), nil
			}
			return lib("Unique", dictRows(a[0]), textArg(a[1]))
		}),
		"pluck": fixed(2, emptyList, func(a starlark.Tuple) (starlark.Value, error) { return lib("Pluck", dictRows(a[0]), textArg(a[1])) }),
		"find": fixed(3, noneV, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("Find", dictRows(a[0]), textArg(a[1]), starlarkToGo(a[2]))
		}),
		"index_of": fixed(3, func() starlark.Value { return starlark.MakeInt(-1) }, func(a starlark.Tuple) (starlark.Value, error) {
			return lib("IndexOf", dictRows(a[0]), textArg(a[1]), starlarkToGo(a[2]))
		}),

		"abs":   fixed(1, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("Abs", f64(a[0])) }),
		"round": fixed(2, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("Round", f64(a[0]), i64(a[1])) }),
		"floor": fixed(1, zeroI, func(a starlark.Tuple) (starlark.Value, error) { return lib("Floor", f64(a[0])) }),
		"ceil":  fixed(1, zeroI, func(a starlark.Tuple) (starlark.Value, error) { return lib("Ceil", f64(a[0])) }),
		"min":   fixed(2, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("Min", f64(a[0]), f64(a[1])) }),
		"max":   fixed(2, zeroF, func(a starlark.Tuple) (starlark.Value, error) { return lib("Max", f64(a[0]), f64(a[1])) }),
		"Fail": func(_ *starlark.Thread, _ *starlark.Builtin, a starlark.Tuple, _ []starlark.Tuple) (starlark.Value, error) {
			if len(a) < 1 {
				return nil, errors.New("erro no script")
			}
			return nil, errors.New(textArg(a[0]))
		},
	}

	d := make(starlark.StringDict, len(predeclaredOrder))
	for _, name := range predeclaredOrder {
		switch name {
		case "True":
			d[name] = starlark.True
		case "False":
			d[name] = starlark.False
		case "None":
			d[name] = starlark.None
		default:
			d[name] = starlark.NewBuiltin(name, fns[name])
		}
	}
	return d
}

// toStarInt is the program's own int().
func toStarInt(v starlark.Value) (starlark.Value, error) {
	switch x := v.(type) {
	case starlark.Int:
		return x, nil
	case starlark.Float:
		f := math.Trunc(float64(x))
		if math.IsNaN(f) || math.IsInf(f, 0) {
			return nil, fmt.Errorf("não é possível converter %s para int", x.String())
		}
		b, _ := new(big.Float).SetFloat64(f).Int(nil)
		return starlark.MakeBigInt(b), nil
	case starlark.String:
		s := strings.TrimLeft(string(x), " \t\n\r\v\f")
		end := 0
		if end < len(s) && (s[end] == '+' || s[end] == '-') {
			end++
		}
		digits := end
		for end < len(s) && s[end] >= '0' && s[end] <= '9' {
			end++
		}
		if end > digits {
			if n, err := strconv.ParseInt(s[:end], 10, 64); err == nil {
				return starlark.MakeInt64(n), nil
			}
		}
		return nil, fmt.Errorf("não é possível converter '%s' para int", x.String())
	}
	return nil, fmt.Errorf("não é possível converter %s para int", v.Type())
}

// toStarFloat is the program's own float().
func toStarFloat(v starlark.Value) (starlark.Value, error) {
	switch x := v.(type) {
	case starlark.Float:
		return x, nil
	case starlark.Int:
		return x.Float(), nil
	case starlark.String:
		if f, ok := leadingFloat(string(x)); ok {
			return starlark.Float(f), nil
		}
		return nil, fmt.Errorf("não é possível converter '%s' para float", x.String())
	}
	return nil, fmt.Errorf("não é possível converter %s para float", v.Type())
}

// leadingFloat reads the floating-point number at the start of the text (after blanks); the rest
// is ignored.
func leadingFloat(text string) (float64, bool) {
	s := strings.TrimLeft(text, " \t\n\r\v\f")
	i := 0
	if i < len(s) && (s[i] == '+' || s[i] == '-') {
		i++
	}
	rest := strings.ToLower(s[i:])
	for _, word := range []string{"infinity", "inf", "nan"} {
		if strings.HasPrefix(rest, word) {
			if word == "nan" {
				// strconv reads no sign before nan; the sign of a NaN is of no account.
				return math.NaN(), true
			}
			f, err := strconv.ParseFloat(s[:i]+word, 64)
			return f, err == nil
		}
	}
	start := i
	for i < len(s) && s[i] >= '0' && s[i] <= '9' {
		i++
	}
	if i < len(s) && s[i] == '.' {
		i++
		for i < len(s) && s[i] >= '0' && s[i] <= '9' {
			i++
		}
	}
	mant := s[start:i]
	if mant == "" || mant == "." {
		return 0, false
	}
	if i < len(s) && (s[i] == 'e' || s[i] == 'E') {
		j := i + 1
		if j < len(s) && (s[j] == '+' || s[j] == '-') {
			j++
		}
		k := j
		for k < len(s) && s[k] >= '0' && s[k] <= '9' {
			k++
		}
		if k > j {
			i = k
		}
	}
	f, err := strconv.ParseFloat(s[:i], 64)
	return f, err == nil
}
