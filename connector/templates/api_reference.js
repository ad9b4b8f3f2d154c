// Script API reference window of the console's scripts page.
'use strict';
