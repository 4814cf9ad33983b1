// The inline boot watchdog must parse as ES5 so that old engines still run it.
import * as acorn from 'acorn';

export function inlineScripts(html) {
  const out = [];
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html))) if (!/\bsrc\s*=/.test(m[1] || '')) out.push(m[2]);
  return out;
}

export function checkInlineScripts(html) {
  const scripts = inlineScripts(html);
  if (!scripts.length) throw new Error('index.html: no inline boot script');
  for (const code of scripts) {
    try {
      acorn.parse(code, { ecmaVersion: 5, sourceType: 'script' });
    } catch (e) {
      throw new Error('index.html: the inline script is not ES5: ' + e.message);
    }
  }
  return scripts.length;
}
