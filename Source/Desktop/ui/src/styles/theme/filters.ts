// Image-filter chains that turn any drawing into one exact colour: the drawing is first reduced to
// black, then invert, sepia, saturate, hue-rotate, brightness and contrast build the colour. The six
// amounts are found by a deterministic search (simultaneous-perturbation descent with a fixed seed).
import { parseHex, type Rgb } from "./colour";

type Matrix = number[];

const clamp = (v: number) => Math.min(255, Math.max(0, v));

function multiply(rgb: Rgb, m: Matrix): Rgb {
  return [
    clamp(rgb[0] * m[0] + rgb[1] * m[1] + rgb[2] * m[2]),
    clamp(rgb[0] * m[3] + rgb[1] * m[4] + rgb[2] * m[5]),
    clamp(rgb[0] * m[6] + rgb[1] * m[7] + rgb[2] * m[8]),
  ];
}

const linear = (rgb: Rgb, slope: number, intercept: number): Rgb =>
  rgb.map((c) => clamp(c * slope + intercept * 255)) as Rgb;

function sepia(rgb: Rgb, v: number): Rgb {
  const k = 1 - v;
  return multiply(rgb, [
    0.393 + 0.607 * k, 0.769 - 0.769 * k, 0.189 - 0.189 * k,
    0.349 - 0.349 * k, 0.686 + 0.314 * k, 0.168 - 0.168 * k,
    0.272 - 0.272 * k, 0.534 - 0.534 * k, 0.131 + 0.869 * k,
  ]);
}

function saturate(rgb: Rgb, v: number): Rgb {
  return multiply(rgb, [
    0.213 + 0.787 * v, 0.715 - 0.715 * v, 0.072 - 0.072 * v,
    0.213 - 0.213 * v, 0.715 + 0.285 * v, 0.072 - 0.072 * v,
    0.213 - 0.213 * v, 0.715 - 0.715 * v, 0.072 + 0.928 * v,
  ]);
}

function hueRotate(rgb: Rgb, degrees: number): Rgb {
  const a = (degrees / 180) * Math.PI;
  const c = Math.cos(a);
  const s = Math.sin(a);
  return multiply(rgb, [
    0.213 + c * 0.787 - s * 0.213, 0.715 - c * 0.715 - s * 0.715, 0.072 - c * 0.072 + s * 0.928,
    0.213 - c * 0.213 + s * 0.143, 0.715 + c * 0.285 + s * 0.14, 0.072 - c * 0.072 - s * 0.283,
    0.213 - c * 0.213 - s * 0.787, 0.715 - c * 0.715 + s * 0.715, 0.072 + c * 0.928 + s * 0.072,
  ]);
}

// The colour that the chain (amounts in percent, hue in degrees) gives a black drawing.
export function applyChain(p: number[]): Rgb {
  let rgb: Rgb = [0, 0, 0];
  rgb = linear(rgb, 1 - 2 * (p[0] / 100), p[0] / 100); // invert
  rgb = sepia(rgb, p[1] / 100);
  rgb = saturate(rgb, p[2] / 100);
  rgb = hueRotate(rgb, p[3] * 3.6);
  rgb = linear(rgb, p[4] / 100, 0); // brightness
  rgb = linear(rgb, p[5] / 100, 0.5 - (0.5 * p[5]) / 100); // contrast
  return rgb;
}

// Rounds like the chain's text, so the checked colour is the one the text gives.
const rounded = (p: number[]) => p.map((v) => Math.round(v));

function loss(p: number[], target: Rgb): number {
  const c = applyChain(rounded(p));
  return Math.abs(c[0] - target[0]) + Math.abs(c[1] - target[1]) + Math.abs(c[2] - target[2]);
}

function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function fix(v: number, i: number): number {
  let max = 100;
  if (i === 2) max = 7500;
  else if (i === 4 || i === 5) max = 200;
  if (i === 3) {
    if (v > max) v %= max;
    else if (v < 0) v = max + (v % max);
  } else v = Math.min(max, Math.max(0, v));
  return v;
}

function spsa(A: number, a: number[], c: number, start: number[], iterations: number, target: Rgb, random: () => number) {
  const alpha = 1;
  const gamma = 0.16666666666666666;
  let best = start.slice();
  let bestLoss = Infinity;
  const values = start.slice();
  for (let k = 0; k < iterations; k++) {
    const ck = c / Math.pow(k + 1, gamma);
    const deltas = values.map(() => (random() > 0.5 ? 1 : -1));
    const high = values.map((v, i) => v + ck * deltas[i]);
    const low = values.map((v, i) => v - ck * deltas[i]);
    const diff = loss(high, target) - loss(low, target);
    for (let i = 0; i < 6; i++) {
      const g = (diff / (2 * ck)) * deltas[i];
      const ak = a[i] / Math.pow(A + k + 1, alpha);
      values[i] = fix(values[i] - ak * g, i);
    }
    const l = loss(values, target);
    if (l < bestLoss) {
      best = values.slice();
      bestLoss = l;
    }
  }
  return { values: best, loss: bestLoss };
}

export interface SolvedFilter {
  chain: string;
  amounts: number[];
  colour: Rgb;
}

export function solveFilter(hex: string): SolvedFilter {
  const target = parseHex(hex);
  const random = seeded(parseInt(hex.slice(1), 16) + 7);
  let best = { values: [50, 20, 3750, 50, 100, 100], loss: Infinity };
  for (let round = 0; round < 60 && best.loss > 3; round++) {
    const wide = spsa(5, [60, 180, 18000, 600, 1.2, 1.2], 15, [50, 20, 3750, 50, 100, 100], 1000, target, random);
    const narrow = spsa(wide.loss, [0.25 * wide.loss, 0.25 * wide.loss, wide.loss, 0.25 * wide.loss, 0.2 * wide.loss, 0.2 * wide.loss], 2, wide.values, 500, target, random);
    if (narrow.loss < best.loss) best = narrow;
  }
  const p = rounded(best.values);
  return {
    amounts: p,
    colour: applyChain(p),
    chain: `brightness(0) saturate(100%) invert(${p[0]}%) sepia(${p[1]}%) saturate(${p[2]}%) hue-rotate(${Number((p[3] * 3.6).toFixed(1))}deg) brightness(${p[4]}%) contrast(${p[5]}%)`,
  };
}
