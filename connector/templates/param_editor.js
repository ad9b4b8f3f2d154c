// Parameter editor of the console pages (loaded by the query functions and scripts pages).
'use strict';
