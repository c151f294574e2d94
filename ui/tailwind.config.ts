import type { Config } from 'tailwindcss';

// The palette is closed: only the steps below exist, so a class naming any other colour produces
// nothing and stands out in review. Values are sRGB components.
const rgb = (r: number, g: number, b: number): string =>
  '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');

const colors = {
  transparent: 'transparent',
  current: 'currentColor',
  inherit: 'inherit',
  white: rgb(255, 255, 255),
  black: rgb(0, 0, 0),
  gray: {
    50: rgb(249, 250, 251),
    100: rgb(243, 244, 246),
    200: rgb(229, 231, 235),
    300: rgb(209, 213, 219),
    400: rgb(156, 163, 175),
    500: rgb(107, 114, 128),
    600: rgb(75, 85, 99),
    700: rgb(55, 65, 81),
    800: rgb(31, 41, 55),
    900: rgb(17, 24, 39),
    950: rgb(3, 7, 18),
  },
  brand: {
    50: rgb(238, 242, 255),
    100: rgb(220, 228, 254),
    200: rgb(184, 202, 253),
    300: rgb(142, 168, 250),
    500: rgb(61, 102, 244),
    600: rgb(32, 80, 242),
    700: rgb(26, 63, 195),
    800: rgb(21, 50, 156),
    900: rgb(17, 40, 125),
    950: rgb(11, 26, 82),
  },
  red: {
    50: rgb(254, 242, 242),
    100: rgb(254, 226, 226),
    200: rgb(254, 202, 202),
    300: rgb(252, 165, 165),
    500: rgb(239, 68, 68),
    600: rgb(220, 38, 38),
    700: rgb(185, 28, 28),
    800: rgb(153, 27, 27),
    900: rgb(127, 29, 29),
    950: rgb(69, 10, 10),
  },
  amber: {
    50: rgb(255, 251, 235),
    100: rgb(254, 243, 199),
    200: rgb(253, 230, 138),
    300: rgb(252, 211, 77),
    400: rgb(251, 191, 36),
    500: rgb(245, 158, 11),
    600: rgb(217, 119, 6),
    700: rgb(180, 83, 9),
    800: rgb(146, 64, 14),
    900: rgb(120, 53, 15),
    950: rgb(69, 26, 3),
  },
  orange: {
    100: rgb(255, 237, 213),
    300: rgb(253, 186, 116),
    700: rgb(194, 65, 12),
    900: rgb(124, 45, 18),
  },
  emerald: {
    100: rgb(209, 250, 229),
    300: rgb(110, 231, 183),
    600: rgb(5, 150, 105),
    700: rgb(4, 120, 87),
    900: rgb(6, 78, 59),
  },
  green: {
    500: rgb(34, 197, 94),
    600: rgb(22, 163, 74),
  },
  cyan: {
    100: rgb(207, 250, 254),
    300: rgb(103, 232, 249),
    700: rgb(14, 116, 144),
    900: rgb(22, 78, 99),
  },
  teal: {
    50: rgb(240, 253, 250),
    300: rgb(94, 234, 212),
    700: rgb(15, 118, 110),
    950: rgb(4, 47, 46),
  },
  violet: {
    50: rgb(245, 243, 255),
    300: rgb(196, 181, 253),
    700: rgb(109, 40, 217),
    950: rgb(46, 16, 101),
  },
};

const config: Config = {
  content: ['./index.html', './src/**/*.{ts,tsx}', '!./src/**/*.test.{ts,tsx}', '!./src/test/**'],
  // Dark values follow the system preference only; the page has no switch of its own.
  darkMode: 'media',
  theme: {
    colors,
    // Type sizes: xs 0.75/1rem, sm 0.875/1.25rem, base 1rem/1.5, xl 1.25/1.75rem, 2xl 1.5/2rem;
    // the 10 px and 11 px captions are written text-[10px] and text-[11px].
    fontSize: {
      xs: ['0.75rem', { lineHeight: '1rem' }],
      sm: ['0.875rem', { lineHeight: '1.25rem' }],
      base: ['1rem', { lineHeight: '1.5' }],
      xl: ['1.25rem', { lineHeight: '1.75rem' }],
      '2xl': ['1.5rem', { lineHeight: '2rem' }],
    },
    fontWeight: {
      normal: '400',
      medium: '500',
      semibold: '600',
      bold: '700',
    },
  },
  plugins: [],
};

export default config;
